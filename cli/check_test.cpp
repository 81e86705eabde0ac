// The dry run (--check), the progress output and the JSON documents, end to
// end on sim cameras: verdicts against what `update -u` really does, the
// trace showing that the dry run changed nothing, progress through a
// pseudo-terminal and a descriptor, and the JSON read back with a real parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "cli/json_out.h"
#include "cli/progress.h"
#include "common/result_codes.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define UPFW_HAVE_JSON_PARSER 1
#else
#define UPFW_HAVE_JSON_PARSER 0
#endif

namespace {

using namespace cli_fixture;

// Trace lines that would mean the camera was changed: flash erased or
// written, a process stopped, something unmounted, a program run other than
// the /proc/mtd lookups.
int changes_in(const std::string &trace_tail) {
  int n = 0;
  for (const std::string &line : ts::lines_of(trace_tail)) {
    if (starts_with(line, "erase ") || starts_with(line, "write ") || starts_with(line, "umount ") ||
        starts_with(line, "sleep ") ||
        (starts_with(line, "open /dev/mtd") && contains(line, " rw")))
      n++;
    if (starts_with(line, "shell ") && !(contains(line, "/proc/mtd | grep ") && starts_with(line, "shell cat ")))
      n++;
  }
  return n;
}

class CheckCli : public UpdateCli {
 protected:
  // A copy of the good image with one payload byte flipped.
  std::string corrupt(const std::string &good) {
    std::string data = read_file(good);
    data[data.size() - 100] ^= 0x5A;
    write_file(tmp + "/crc.bin", data);
    return tmp + "/crc.bin";
  }
  void mark_bad(const char *mtd, const char *blocks) {
    write_file(root + "/sys/class/mtd/" + mtd + "/sim_bad_blocks", blocks);
  }
  // The logs and extracted files there are, with their contents.
  std::map<std::string, std::string> logs_present() {
    std::map<std::string, std::string> found;
    for (const char *p : {"/mnt/nand/upfw.log", "/mnt/nand/upfw_prog.log", "/dev/shm/update", "/mnt/nand3/update.txt"})
      if (ts::exists(root + p)) found[p] = read_file(root + p);
    return found;
  }
  // The camera made again with `options`; a key pair "k" in tmp for --key.
  void remake_camera(std::vector<std::string> options) {
    ASSERT_EQ(run(kBin + "/upfw-pack", {"keygen", "k"}, "", tmp).status, 0);
    options.insert(options.end(), {"--force"});
    run_result r = ts::create_camera(root, options);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string sign(const std::string &image) {
    EXPECT_EQ(run(kBin + "/upfw-pack", {"sign", "--key", "k.key", image}, "", tmp).status, 0);
    return image;
  }
  // The key id upfw-pack printed for "k" is the one -l names.
  std::string key_id_of(const std::string &signed_image) {
    const std::string out = update({"-l", signed_image}).out;
    const size_t at = out.find("Signature: signed by key ");
    return at == std::string::npos ? "" : out.substr(at + 25, 16);
  }
};

// Each image: the dry run's status, a trace without a single change, no log
// or extracted file, "chipinfo" not stored; then the real update of the same
// image ends with the status the dry run predicted. With a key stored the
// signature is checked first; a fallback that -u records first (bank 2 on
// trial, the camera still on bank 1) is in the plan but not written.
TEST_F(CheckCli, VerdictsMatchTheRealUpdateAndChangeNothing) {
  struct row {
    const char *name;
    int status;  // what --check and then -u end with (low 8 bits)
    const char *stage;
    const char *signature;  // the JSON signature state; nullptr: no key stored
  };
  const row rows[] = {
      {"good.bin", 0, "none", nullptr},
      {"line.bin", -15 & 0xFF, "gate", nullptr},
      {"crc.bin", RUN_NOT_VERIFIED & 0xFF, "crc", nullptr},
      {"nofit.bin", (NAND_DOES_NOT_FIT | RUN_WRITE_FAILED | RUN_SLOT_KERNEL) & 0xFF, "fit", nullptr},
      {"unsigned.bin", -20 & 0xFF, "signature", "unsigned"},
      {"signed.bin", 0, "none", "signed"},
      {"fallback.bin", 0, "none", nullptr},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh camera for every image
    SetUp();
    std::string image = c.name;
    if (c.signature != nullptr) remake_camera({"--key", tmp + "/k.pub"});
    if (image == "fallback.bin") remake_camera({"--bootlimit", "3"});
    if (image != "line.bin" && image != "crc.bin") pack(image);
    if (image == "line.bin") pack(image, "46.7.0.81");
    if (image == "crc.bin") corrupt(pack("good.bin"));
    if (image == "signed.bin") sign(image);
    // ker2 keeps one good block of eight: 64 pages for a 151-page kernel.
    if (image == "nofit.bin") mark_bad("mtd4", "1 2 3 4 5 6 7");
    if (image == "fallback.bin") {
      // Switched to bank 2, which failed four boots; the camera runs bank 1.
      ASSERT_EQ(update({"-u", image}).status, 0);
      set_env("bootcount", "4");
    }
    const std::map<std::string, std::string> logs = logs_present();
    const std::string chipinfo = env("chipinfo");  // stored by the gate of a real update only

    ts::clear_trace(root);
    run_result r = update({"--check", image});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(changes_in(trace()), 0) << trace();
    EXPECT_EQ(logs_present(), logs);
    EXPECT_EQ(env("chipinfo"), chipinfo);
    EXPECT_EQ(chipinfo == "<unset>", image != "fallback.bin");
    EXPECT_EQ(contains(r.out, "signature: "), c.signature != nullptr) << r.out;
    if (image == "fallback.bin") {
      EXPECT_TRUE(contains(r.out, "recorded first by the update (not now): Boot counting: bank 2 failed to start "
                                  "after 3 boot(s), back on bank 1\n")) << r.out;
      EXPECT_EQ(env("upgrade_available"), "1");
      EXPECT_EQ(env("bootcount"), "4");
    }
    EXPECT_TRUE(contains(r.out, std::string("stop at ") + c.stage) || c.status == 0) << r.out;
    EXPECT_EQ(contains(r.out, "verdict: the update would go ahead (status 0)\n"), c.status == 0) << r.out;

#if UPFW_HAVE_JSON_PARSER
    run_result j = update({"--check", "--json", image});
    EXPECT_EQ(j.status, c.status);
    nlohmann::json doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["verdict"]["exit"], c.status);
    EXPECT_EQ(doc["verdict"]["stage"], c.stage);
    EXPECT_EQ(doc["verdict"]["go"], c.status == 0);
    EXPECT_EQ(doc["running_bank"], 1);
    EXPECT_EQ(doc["crc_good"], image != "crc.bin");
    // Members of signing and boot counting only on cameras that have them.
    EXPECT_EQ(doc.contains("keys"), c.signature != nullptr);
    EXPECT_EQ(doc.contains("fallback"), image == "fallback.bin");
    if (c.signature != nullptr) {
      EXPECT_EQ(doc["signature"]["state"], c.signature);
      EXPECT_EQ(doc["signature"]["reason"] == "", c.status == 0) << j.out;
      EXPECT_EQ(doc["signature"]["key_id"].is_null(), image == "unsigned.bin") << j.out;
      if (image == "signed.bin") {
        EXPECT_EQ(doc["keys"], nlohmann::json::array({key_id_of(image)})) << j.out;
      }
    }
    if (image == "fallback.bin") {
      EXPECT_EQ(doc["fallback"]["trial_bank"], 2) << j.out;
      EXPECT_EQ(doc["fallback_recorded_first"]["failed_bank"], 2) << j.out;
      EXPECT_EQ(doc["fallback_recorded_first"]["back_on_bank"], 1) << j.out;
      EXPECT_EQ(doc["fallback_recorded_first"]["failed_boots"], 3) << j.out;
    }
#endif

    run_result real = update({"-u", image});
    EXPECT_EQ(real.status, c.status) << real.out << real.err;
  }
}

#if UPFW_HAVE_JSON_PARSER
// The plan names the partitions and devices the run writes, with the
// installed and the new versions and the fit figures.
TEST_F(CheckCli, JsonPlanNamesTargetsAndFit) {
  pack("good.bin");
  mark_bad("mtd6", "3");
  run_result r = update({"--json", "--check", "good.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  std::map<std::string, nlohmann::json> by_part;
  for (const auto &e : doc["plan"]) by_part[e["partition"].get<std::string>()] = e;
  ASSERT_EQ(by_part.count("ker2"), 1u) << r.out;
  ASSERT_EQ(by_part.count("fs2"), 1u) << r.out;
  ASSERT_EQ(by_part.count("uboot"), 1u) << r.out;
  EXPECT_EQ(by_part["ker2"]["device"], "/dev/mtd4");
  EXPECT_EQ(by_part["fs2"]["device"], "/dev/mtd6");
  EXPECT_EQ(by_part["fs2"]["new_version"]["text"], "45.7.0.81");
  EXPECT_EQ(by_part["fs2"]["new_date"]["text"], "2024/2/1");
  EXPECT_EQ(by_part["uboot"]["installed"]["version"]["text"], "45.7.5.1");
  EXPECT_EQ(by_part["fs2"]["fits"], true);
  // The sim camera's fs2: 16 blocks of 64 pages, one of them bad; ker2: 8.
  EXPECT_EQ(by_part["fs2"]["good_pages"], 15 * 64) << r.out;
  EXPECT_EQ(by_part["ker2"]["good_pages"], 8 * 64) << r.out;
  EXPECT_EQ(by_part["ker2"]["payload_pages"], (300 * 1024 + 17 + 2047) / 2048);
}

// --show --json holds what --show prints, and strings survive any byte.
TEST_F(CheckCli, ShowJsonMatchesShow) {
  set_env("bootcmd", "nand read 0x42000000 ker1 0x400000; echo \"a\\b\"\t\xff; bootm 0x42000000");
  run_result text = update({"--show"});
  run_result json = update({"--show", "--json"});
  ASSERT_EQ(text.status, 0);
  ASSERT_EQ(json.status, 0);
  nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["running_bank"], 1);
  int shown = 0;
  for (const auto &p : doc["partitions"]) {
    const std::string name = p["name"];
    const std::string block = "\tversion = " + p["version"]["text"].get<std::string>() + "\n";
    const size_t at = text.out.find("\n" + name + ":");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_EQ(text.out.compare(text.out.find('\n', at + 1) + 1, block.size(), block), 0) << name;
    shown++;
  }
  EXPECT_EQ(shown, ts::count_prefix(text.out, "\tversion = "));
  EXPECT_EQ(doc["boot"]["bootcmd"], "nand read 0x42000000 ker1 0x400000; echo \"a\\b\"\t\u00ff; bootm 0x42000000");
  EXPECT_TRUE(contains(text.out, "bootargs=" + doc["boot"]["bootargs"].get<std::string>() + "\n"));
  EXPECT_EQ(doc["environment"]["defaulted"], false);
  EXPECT_TRUE(doc["environment"]["device"] == "/dev/mtd1" || doc["environment"]["device"] == "/dev/mtd2");
  EXPECT_FALSE(doc.contains("keys"));
  EXPECT_FALSE(doc.contains("fallback"));
}

// With a key stored and boot counting on: the key's id, and the state that
// the --show line gives, bank on trial included.
TEST_F(CheckCli, ShowJsonKeysAndFallback) {
  remake_camera({"--key", tmp + "/k.pub", "--bootlimit", "3"});
  const std::string id = key_id_of(sign(pack("signed.bin")));
  ASSERT_EQ(id.size(), 16u);
  for (const char *pending : {"0", "1"}) {
    SCOPED_TRACE(pending);
    set_env("upgrade_available", pending);
    set_env("bootcount", "2");
    run_result text = update({"--show"});
    run_result json = update({"--show", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["keys"], nlohmann::json::array({id}));
    const nlohmann::json &f = doc["fallback"];
    EXPECT_EQ(f["bootlimit"], 3);
    EXPECT_EQ(f["bootcount"], 2);
    EXPECT_EQ(f["upgrade_available"], *pending == '1');
    const std::string line = f["trial_bank"].is_null()
                                 ? "nothing on trial"
                                 : "bank " + std::to_string(f["trial_bank"].get<int>()) + " on trial";
    EXPECT_TRUE(contains(text.out, "Boot counting: " + line + ", boot count 2, limit 3\n")) << text.out << json.out;
    EXPECT_EQ(f["trial_bank"].is_null(), *pending == '0');
  }
}
#endif

// Progress on a pseudo-terminal: the line is put out and cleared, a few
// hundred bytes for the whole update; without a terminal not a byte of it.
TEST_F(CheckCli, ProgressOnlyOnATerminal) {
  pack("good.bin");
  run_result plain = update({"-u", "good.bin"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(contains(plain.err, "MiB/s"));
  EXPECT_FALSE(contains(plain.err + plain.out, "\r"));

  TearDown();  // the same update again, on a fresh camera
  SetUp();
  pack("good.bin");
  const std::string cmd = "UPFW_SIM_ROOT=" + root + " " + kBin + "/update -u good.bin >/dev/null";
  run_result tty = ts::run_shell("script -qec '" + cmd + "' /dev/null", {}, tmp);
  ASSERT_EQ(tty.status, 0) << tty.out << tty.err;
  EXPECT_TRUE(contains(tty.out, "\rker2 write ")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "\rfs2 verify ")) << tty.out;
  EXPECT_TRUE(contains(tty.out, " MiB/s ")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "\r\033[K")) << tty.out;

  // Small enough for the camera's serial console: a redraw for every page
  // or two came to about 22 KB per MiB of image, the bound on the rate
  // leaves a few hundred bytes.
  size_t progress_bytes = 0;
  for (size_t at = tty.out.find('\r'); at != std::string::npos; at = tty.out.find('\r', at + 1)) {
    const size_t end = tty.out.find("\033[K", at);
    if (tty.out.compare(at, 2, "\r\n") != 0 && end != std::string::npos) progress_bytes += end + 3 - at;
  }
  const double image_mib = static_cast<double>(read_file(tmp + "/good.bin").size()) / (1 << 20);
  EXPECT_LT(progress_bytes / image_mib, 4096.0) << progress_bytes << " bytes for " << image_mib << " MiB";
}

// --progress-fd: lines "PART PHASE DONE TOTAL", every phase from 0 to its
// total without going back, at most one line per percent.
TEST_F(CheckCli, ProgressDescriptorLines) {
  pack("good.bin");
  run_result r = ts::run_shell("UPFW_SIM_ROOT=" + root + " " + kBin + "/update -u good.bin --progress-fd 3 3>prog.txt",
                               {}, tmp);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::vector<unsigned long long>> phases;
  std::map<std::string, unsigned long long> totals;
  for (const std::string &line : ts::lines_of(read_file(tmp + "/prog.txt"))) {
    std::istringstream in(line);
    std::string part, phase, extra;
    unsigned long long done = 0, total = 0;
    ASSERT_TRUE(static_cast<bool>(in >> part >> phase >> done >> total)) << line;
    EXPECT_FALSE(static_cast<bool>(in >> extra)) << line;
    EXPECT_TRUE(phase == "write" || phase == "verify") << line;
    EXPECT_LE(done, total) << line;
    phases[part + " " + phase].push_back(done);
    totals[part + " " + phase] = total;
  }
  for (const char *key : {"uboot write", "uboot verify", "ker2 write", "ker2 verify", "fs2 write", "fs2 verify"}) {
    SCOPED_TRACE(key);
    const auto &d = phases[key];
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d.front(), 0u);
    EXPECT_EQ(d.back(), totals[key]);
    for (size_t i = 1; i < d.size(); i++) EXPECT_LE(d[i - 1], d[i]);
    EXPECT_LE(d.size(), 103u);
  }
  // The kernel payload as packed: filled up to whole 2048-byte pages.
  EXPECT_EQ(totals["ker2 write"], (300u * 1024 + 17 + 2047) / 2048 * 2048);

  run_result bad = update({"-u", "good.bin", "--progress-fd", "9"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_TRUE(contains(bad.err, "--progress-fd: 9 is no open descriptor")) << bad.err;
}

// A write that fails halfway: its last line tells how far it got, never
// less than the lines before it.
TEST_F(CheckCli, ProgressDescriptorStopsWhereTheWriteFailed) {
  pack("good.bin");
  write_file(root + "/sim/faults", "write /dev/mtd4 100\n");
  run_result r = ts::run_shell("UPFW_SIM_ROOT=" + root + " " + kBin + "/update -u good.bin --progress-fd 3 3>prog.txt",
                               {}, tmp);
  EXPECT_NE(r.status, 0);
  std::vector<unsigned long long> ker;
  for (const std::string &line : ts::lines_of(read_file(tmp + "/prog.txt"))) {
    std::vector<std::string> w = ts::words(line);
    ASSERT_EQ(w.size(), 4u) << line;
    if (w[0] == "ker2" && w[1] == "write") ker.push_back(std::stoull(w[2]));
  }
  ASSERT_GE(ker.size(), 2u);  // the first line and the end at least
  for (size_t i = 1; i < ker.size(); i++) EXPECT_LE(ker[i - 1], ker[i]);
  EXPECT_EQ(ker.back(), 99u * 2048);  // 99 pages went out before the 100th write failed
}

TEST(ProgressLine, TerminalAndDescriptorText) {
  char line[160];
  progress_tty_line(line, sizeof(line), "ker2", NAND_PHASE_WRITE, 1 << 20, 4 << 20, 2000);
  EXPECT_STREQ(line, "ker2 write 1.0/4.0 MiB 0.5 MiB/s 0:06 left");
  progress_tty_line(line, sizeof(line), "fs2", NAND_PHASE_VERIFY, 0, 4 << 20, 0);
  EXPECT_STREQ(line, "fs2 verify 0.0/4.0 MiB 0.0 MiB/s --:-- left");
  progress_fd_line(line, sizeof(line), "ai", NAND_PHASE_VERIFY, 0, 0);
  EXPECT_STREQ(line, "ai verify 0 0\n");
}

TEST(JsonOut, NestingBeyondTheBoundIsRefused) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  ASSERT_NE(f, nullptr);
  json_out j;
  json_start(&j, f);
  for (int i = 0; i < JSON_MAX_DEPTH + 2; i++) json_open_array(&j, nullptr);
  for (int i = 0; i < JSON_MAX_DEPTH + 2; i++) json_close(&j);
  EXPECT_EQ(json_finish(&j), -1);
  fclose(f);
  free(buf);
}

}  // namespace
