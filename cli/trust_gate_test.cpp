// Signed images end to end: `update` against sim cameras whose key store
// holds a key (upfw-simcam --key), with images signed by upfw-pack and
// tampered with afterwards. A refused image changes nothing: no flash
// write or erase, no boot variable, no extracted command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "tests/support/test_support.h"

namespace {

using ts::read_file;
using ts::run_result;
using ts::write_file;

using cli_fixture::kBin;

class SignedCli : public cli_fixture::KeyedCli {
 protected:
  // `update` under a time limit: a run that waits on a file is killed, and
  // its case fails on the status.
  run_result bounded(std::vector<std::string> args, const std::string &sim) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "60", kBin + "/update"});
    return ts::run_program(args, {"UPFW_SIM_ROOT=" + sim}, tmp);
  }
  // A camera in tmp/NAME, trusting the given public key files.
  std::string camera(const std::string &name, const std::vector<std::string> &keys) {
    std::vector<std::string> opts;
    for (const std::string &k : keys) opts.insert(opts.end(), {"--key", tmp + "/" + k});
    run_result r = ts::create_camera(tmp + "/" + name, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return tmp + "/" + name;
  }
  // The image of the UpdateCli tests, signed with key (none: unsigned).
  std::string pack(const std::string &name, const std::string &key = "") {
    std::vector<std::string> args = {"-o", tmp + "/" + name, "--cmd", "cmd.sh", "--bld", "bld.bin", "--ker",
                                     "ker.bin", "--fs", "fs.bin", "--version", "45.7.0.81", "--bld-version",
                                     "45.7.5.2", "--date", "2024/02/01", "--ai-mask", "0x10"};
    if (!key.empty()) args.insert(args.end(), {"--sign", key});
    EXPECT_EQ(tool("upfw-pack", args).status, 0);
    return tmp + "/" + name;
  }
  static int changes(const std::string &trace) {
    return ts::count_prefix(trace, "erase ") + ts::count_prefix(trace, "write /dev/mtd");
  }
};

// Offset of a slot's payload and of the signature block in a packed image.
uint32_t le32(const std::string &s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
size_t payload_at(const std::string &img, int slot) { return le32(img, slot * 80u); }
size_t block_at(const std::string &img) { return img.size() - le32(img, img.size() - 4); }

std::string flip(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x40);
  return s;
}

}  // namespace

TEST_F(SignedCli, TamperedImagesAreRefusedBeforeAnythingRuns) {
  const std::string cam = camera("cam", {"a.pub"});
  const std::string good = read_file(pack("good.bin", "a.key"));
  const std::string other = read_file(pack("other.bin", "b.key"));
  const std::string plain = read_file(pack("plain.bin"));
  const size_t blk = block_at(good);
  struct row {
    const char *what;
    std::string bytes;
    const char *refusal;
  } rows[] = {
      {"cmd payload byte", flip(good, payload_at(good, 0) + 5), "payload changed since signing (slot cmd)"},
      {"bld payload byte", flip(good, payload_at(good, 1) + 100), "payload changed since signing (slot bld)"},
      {"ker payload byte", flip(good, payload_at(good, 2) + 300000), "payload changed since signing (slot ker)"},
      {"fs payload byte", flip(good, payload_at(good, 3)), "payload changed since signing (slot fs)"},
      {"header version byte", flip(good, 3 * 80 + 8), "header changed since signing"},
      {"signature byte", flip(good, blk + 64 + 36 * 4 + 7), "signature does not match"},
      {"key id byte", flip(good, blk + 12), "signed with an unknown key"},
      {"block cut short", good.substr(0, blk + 20) + good.substr(good.size() - 4),
       "no signature block (no block magic where the length points)"},
      {"key not stored", other, "signed with an unknown key"},
      {"garbage for the block", good.substr(0, blk) + std::string(good.size() - blk, '\x5A'),
       "no signature block (the length at the end of the file is no block length)"},
      {"unsigned image", plain, "no signature block (the length at the end of the file is no block length)"},
  };
  const std::string bootcmd = tool("upfw-simcam", {"env", cam}).out;
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    const std::string img = tmp + "/tampered.bin";
    write_file(img, w.bytes);
    const size_t before = ts::trace_text(cam).size();
    run_result r = tool("update", {"-a", "-u", img}, cam);
    const std::string refusal = "Image " + img + " refused: " + w.refusal + "\n";
    EXPECT_EQ(r.status, 256 - 20);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.out, "");
    const std::string log = read_file(cam + "/mnt/nand/upfw.log");
    ASSERT_EQ(log.size(), 512u);
    EXPECT_EQ(log.substr(0, 4), std::string("-20\n"));
    EXPECT_EQ(log.substr(256, refusal.size()), refusal);
    EXPECT_EQ(changes(ts::trace_text(cam).substr(before)), 0);
    EXPECT_FALSE(ts::exists(cam + "/dev/shm/update"));
  }
  EXPECT_EQ(tool("upfw-simcam", {"env", cam}).out, bootcmd);
}

TEST_F(SignedCli, SignedImageOfAStoredKeyInstallsAndBoots) {
  const std::string cam = camera("cam", {"b.pub", "a.pub"});
  const std::string img = pack("good.bin", "a.key");
  run_result r = tool("update", {"-l", "-a", "-u", img}, cam);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Signature: signed by key "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(a stored key; payload digests are checked by -a and -u)\n"), std::string::npos);
  EXPECT_EQ(read_file(cam + "/dev/shm/update").substr(0, 30), "#!/bin/sh\necho update command\n");
  r = tool("upfw-simcam", {"boot", cam, "--image", img});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ker2"), std::string::npos) << r.out;
}

// Without a stored key a signed and an unsigned image install exactly alike:
// the same console text, the same flash and shell traffic.
TEST_F(SignedCli, WithoutKeysTheBlockIsIgnored) {
  std::string out[2], trace[2];
  const char *key[2] = {"", "a.key"};
  for (int i = 0; i < 2; i++) {
    const std::string cam = camera(i ? "signed" : "plain", {});
    const std::string img = pack("fw.bin", key[i]);
    run_result r = tool("update", {"-l", "-a", "-u", img}, cam);
    ASSERT_EQ(r.status, 0) << r.err;
    out[i] = r.out;
    const size_t map = out[i].find("map_base=0x");  // an address of the process
    if (map != std::string::npos) out[i].erase(map, out[i].find('\n', map) - map);
    trace[i] = ts::trace_text(cam);
    const std::string real = tmp + "/" + (i ? "signed" : "plain");
    for (size_t at; (at = trace[i].find(real)) != std::string::npos;) trace[i].replace(at, real.size(), "CAM");
    EXPECT_EQ(out[i].find("Signature"), std::string::npos);
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(trace[0], trace[1]);
}

// The key store fails closed. Each bad entry, alone and beside a good key
// (a.pub): nothing waits on it (the tool runs under a time limit), an
// unsigned image is refused and the bad file is named, and -l, --check and
// --show --json finish. A good signature still installs beside an entry
// left out; a key file that group or others can write refuses every image.
TEST_F(SignedCli, BadKeyStoreEntriesFailClosed) {
  const std::string pub = read_file(tmp + "/b.pub");
  ASSERT_EQ(pub.size(), 85u);
  const std::string line = pub.substr(0, 84);
  using make_fn = std::function<void(const std::string &path)>;
  auto text = [](const std::string &bytes) -> make_fn { return [bytes](const std::string &p) { write_file(p, bytes); }; };
  auto mode = [&pub](mode_t m) -> make_fn {
    return [&pub, m](const std::string &p) {
      write_file(p, pub);
      ASSERT_EQ(chmod(p.c_str(), m), 0);
    };
  };
  const std::string kLeftOut = "Key /etc/upfw/keys/bad.pub left out: ";
  const std::string kNoKey = "no usable key in the key store /etc/upfw/keys (left out: bad.pub)";
  const std::string kUnsafe = "key /etc/upfw/keys/bad.pub is writable by group or others";
  struct row {
    const char *what;
    make_fn make;
    std::string why;  // the entry's line on standard error; "" for a file that refuses every image
  } rows[] = {
      {"Windows line end", text(line + "\r\n"), "not a public key file"},
      {"trailing blank", text(line + " \n"), "not a public key file"},
      {"byte-order mark", text("\xEF\xBB\xBF" + pub), "not a public key file"},
      {"cut hex", text(pub.substr(0, 60) + "\n"), "not a public key file"},
      {"32 raw bytes", text(std::string(32, '\x9c')), "not a public key file"},
      {"empty file", text(""), "not a public key file"},
      {"dangling link", [](const std::string &p) { ASSERT_EQ(symlink("gone", p.c_str()), 0); },
       "No such file or directory"},
      {"FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
      {"directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, "not a regular file"},
      {"group-writable key", mode(0664), ""},
      {"other-writable key", mode(0646), ""},
  };
  const std::string plain = pack("plain.bin");
  const std::string good = pack("good.bin", "a.key");
  const std::string unsigned_refusal =
      "refused: no signature block (the length at the end of the file is no block length)\n";
  for (const row &w : rows) {
    for (const bool beside : {false, true}) {
      SCOPED_TRACE(std::string(w.what) + (beside ? ", beside a good key" : ", alone"));
      const std::string cam = camera(beside ? "beside" : "alone", beside ? std::vector<std::string>{"a.pub"}
                                                                             : std::vector<std::string>{});
      w.make(cam + "/etc/upfw/keys/bad.pub");
      const bool unsafe = w.why.empty();
      const std::string named = unsafe ? "" : kLeftOut + w.why + "\n";
      const std::string store_refusal = "refused: " + (unsafe ? kUnsafe : kNoKey) + "\n";
      // An unsigned image: refused before anything runs, the bad file named.
      const size_t before = ts::trace_text(cam).size();
      run_result r = bounded({"-a", "-u", plain}, cam);
      EXPECT_EQ(r.status, 256 - 20);
      const std::string refusal =
          "Image " + plain + " " + (beside && !unsafe ? unsigned_refusal : store_refusal);
      EXPECT_EQ(r.err, named + refusal);
      EXPECT_EQ(read_file(cam + "/mnt/nand/upfw.log").substr(256, refusal.size()), refusal);
      EXPECT_EQ(changes(ts::trace_text(cam).substr(before)), 0);
      // The commands that only read keys finish and name the file too.
      r = bounded({"-l", plain}, cam);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(cli_fixture::contains(r.err + r.out, unsafe ? kUnsafe : named)) << r.err << r.out;
      r = bounded({"--check", plain}, cam);
      EXPECT_EQ(r.status, 256 - 20);
      EXPECT_TRUE(cli_fixture::contains(r.err + r.out, unsafe ? kUnsafe : named)) << r.err << r.out;
      r = bounded({"--show", "--json"}, cam);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(cli_fixture::contains(r.err + r.out, unsafe ? kUnsafe : named)) << r.err << r.out;
      // A signed image: installs only beside a good key, in a safe store.
      r = bounded({"-a", "-u", good}, cam);
      EXPECT_EQ(r.status, beside && !unsafe ? 0 : 256 - 20) << r.err;
      ASSERT_TRUE(ts::remove_tree(cam));
    }
  }
}

// A store that group or others can write, or a key file copied to the
// store's own path, refuses every image, even one signed by a good key.
// An empty store turns signing off as before, whatever its mode.
TEST_F(SignedCli, StoreItselfUnsafeRefusesEveryImage) {
  const std::string good = pack("good.bin", "a.key");
  const std::string plain = pack("plain.bin");
  const std::string kStore = "Image " + good + " refused: key store /etc/upfw/keys ";
  struct row {
    const char *what;
    std::function<void(const std::string &store)> make;
    std::string refusal;
  } rows[] = {
      {"group-writable", [](const std::string &d) { ASSERT_EQ(chmod(d.c_str(), 0775), 0); },
       kStore + "is writable by group or others\n"},
      {"other-writable", [](const std::string &d) { ASSERT_EQ(chmod(d.c_str(), 0757), 0); },
       kStore + "is writable by group or others\n"},
      {"a key file in its place",
       [this](const std::string &d) {
         ASSERT_TRUE(ts::remove_tree(d));
         write_file(d, read_file(tmp + "/a.pub"));
       },
       kStore + "is not a directory\n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    const std::string cam = camera("cam", {"a.pub"});
    const std::string store = cam + "/etc/upfw/keys";
    w.make(store);
    const size_t before = ts::trace_text(cam).size();
    run_result r = bounded({"-a", "-u", good}, cam);
    EXPECT_EQ(r.status, 256 - 20);
    EXPECT_EQ(r.err, w.refusal);
    EXPECT_EQ(changes(ts::trace_text(cam).substr(before)), 0);
    ASSERT_TRUE(ts::remove_tree(cam));
  }
  const std::string cam = camera("cam", {});
  ASSERT_EQ(chmod((cam + "/etc/upfw/keys").c_str(), 0777), 0);
  run_result r = bounded({"-a", "-u", plain}, cam);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(cli_fixture::contains(r.err, "key")) << r.err;
}
