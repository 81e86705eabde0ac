// Signed images end to end: `update` against sim cameras whose key store
// holds a key (upfw-simcam --key), with images signed by upfw-pack and
// tampered with afterwards. A refused image changes nothing: no flash
// write or erase, no boot variable, no extracted command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "tests/support/test_support.h"

namespace {

using ts::read_file;
using ts::run_result;
using ts::write_file;

const std::string kBin = UPFW_BIN_DIR;

class SignedCli : public ::testing::Test {
 protected:
  std::string tmp, root;

  void SetUp() override {
    UPFW_SKIP_WITHOUT_SIM();
    tmp = ts::make_temp_dir("upfw-signed-");
    ASSERT_FALSE(tmp.empty());
    ASSERT_EQ(tool("upfw-pack", {"keygen", "a"}).status, 0);
    ASSERT_EQ(tool("upfw-pack", {"keygen", "b"}).status, 0);
    cli_fixture::write_sample_payloads(tmp);
  }
  void TearDown() override {
    if (!tmp.empty() && !HasFailure()) {
      EXPECT_TRUE(ts::remove_tree(tmp));
    }
  }

  run_result tool(const std::string &name, std::vector<std::string> args, const std::string &sim = "") {
    args.insert(args.begin(), kBin + "/" + name);
    return ts::run_program(args, {sim.empty() ? "UPFW_SIM_ROOT" : "UPFW_SIM_ROOT=" + sim}, tmp);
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
