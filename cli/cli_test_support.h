// The sim camera fixture of the `update` command-line tests: a fresh sim
// camera per test, the tool run as a subprocess in a scratch directory, and
// a valid image packed for the camera.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fwenv/fwenv.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace cli_fixture {

using ts::read_file;
using ts::run_result;
using ts::write_file;

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

inline bool starts_with(const std::string &text, const std::string &head) {
  return text.compare(0, head.size(), head) == 0;
}

inline bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs `program` with `args` in directory cwd, UPFW_SIM_ROOT set to sim_root
// (unset when empty).
inline run_result run(const std::string &program, const std::vector<std::string> &args,
               const std::string &sim_root, const std::string &cwd) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return ts::run_program(argv, {sim_root.empty() ? "UPFW_SIM_ROOT" : "UPFW_SIM_ROOT=" + sim_root}, cwd);
}

inline const std::string kBin = UPFW_BIN_DIR;

// The sample payloads of the images the tests pack, in dir: bld.bin,
// ker.bin, fs.bin (odd sizes, distinct patterns) and the command cmd.sh.
inline void write_sample_payloads(const std::string &dir) {
  std::string bld(64 * 1024 + 3, '\0'), ker(300 * 1024 + 17, '\0'), fs(700 * 1024 + 5, '\0');
  for (size_t i = 0; i < bld.size(); i++) bld[i] = static_cast<char>(i * 3 + 2);
  for (size_t i = 0; i < ker.size(); i++) ker[i] = static_cast<char>(i * 7 + 1);
  for (size_t i = 0; i < fs.size(); i++) fs[i] = static_cast<char>(i * 13 + 5);
  ts::write_file(dir + "/bld.bin", bld);
  ts::write_file(dir + "/ker.bin", ker);
  ts::write_file(dir + "/fs.bin", fs);
  ts::write_file(dir + "/cmd.sh", "#!/bin/sh\necho update command\n");
}

class UpdateCli : public ::testing::Test {
 protected:
  std::string tmp;   // scratch directory; the tool runs in it
  std::string root;  // the sim camera

  void SetUp() override {
    UPFW_SKIP_WITHOUT_SIM();
    tmp = ts::make_temp_dir("upfw-cli-");
    ASSERT_FALSE(tmp.empty());
    root = tmp + "/cam";
    run_result r = ts::create_camera(root);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void TearDown() override {
    if (!tmp.empty() && !HasFailure()) {
      EXPECT_TRUE(ts::remove_tree(tmp));
    } else if (!tmp.empty()) {
      fprintf(stderr, "kept %s for inspection\n", tmp.c_str());
    }
  }

  run_result update(const std::vector<std::string> &args) { return run(kBin + "/update", args, root, tmp); }

  // A valid image for the sim camera (45.7.0.80 installed, 1 GiB boot
  // loader 45.7.5.1): newer firmware and a newer boot loader of the same
  // memory variant; the camera's AI type code has no mask bit, so the mask
  // is clear. Returns its path.
  std::string pack(const std::string &name, const std::string &version = "45.7.0.81") {
    write_sample_payloads(tmp);
    std::string out = tmp + "/" + name;
    run_result r = run(kBin + "/upfw-pack",
                       {"-o", out, "--cmd", tmp + "/cmd.sh", "--bld", tmp + "/bld.bin", "--ker",
                        tmp + "/ker.bin", "--fs", tmp + "/fs.bin", "--version", version, "--bld-version",
                        "45.7.5.2", "--date", "2024/02/01", "--ai-mask", "0x10"},
                       "", tmp);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  // Value of a boot variable as stored on the camera's flash, "<unset>"
  // when absent.
  std::string env(const char *name) {
    setenv("UPFW_SIM_ROOT", root.c_str(), 1);
    EXPECT_EQ(plat_init(), 0);
    EXPECT_EQ(hs_env_open(), 0);
    const char *v = hs_getenv(name);
    std::string value = v ? v : "<unset>";
    hs_env_close();
    unsetenv("UPFW_SIM_ROOT");
    return value;
  }

  void set_env(const char *name, const char *value) {
    setenv("UPFW_SIM_ROOT", root.c_str(), 1);
    ASSERT_EQ(plat_init(), 0);
    ASSERT_EQ(hs_env_open(), 0);
    EXPECT_EQ(hs_setenv(name, value), 0);
    hs_env_close();
    unsetenv("UPFW_SIM_ROOT");
  }

  std::string trace() { return ts::trace_text(root); }

  // Lines of the trace that start with `prefix`.
  static int count_lines(const std::string &text, const std::string &prefix) { return ts::count_prefix(text, prefix); }

  // Erase lines on /dev/mtd1 and /dev/mtd2 that one environment write-back
  // makes, measured with one setting option.
  std::pair<int, int> one_writeback() {
    size_t before = trace().size();
    EXPECT_EQ(update({"--serverip", "5.5.5.5"}).status, 0);
    std::string t = trace().substr(before);
    std::pair<int, int> n{count_lines(t, "erase /dev/mtd1 "), count_lines(t, "erase /dev/mtd2 ")};
    EXPECT_GT(n.first, 0);
    EXPECT_GT(n.second, 0);
    return n;
  }

  // Flash changes made since the trace had `before` bytes.
  static int flash_changes(const std::string &now, size_t before) {
    std::string tail = now.substr(before);
    return count_lines(tail, "erase ") + count_lines(tail, "write /dev/mtd");
  }

  // The same, leaving out the boot environment (/dev/mtd1, /dev/mtd2).
  static int partition_changes(const std::string &now, size_t before) {
    std::string tail = now.substr(before);
    return flash_changes(now, before) - count_lines(tail, "erase /dev/mtd1 ") -
           count_lines(tail, "erase /dev/mtd2 ") - count_lines(tail, "write /dev/mtd1 ") -
           count_lines(tail, "write /dev/mtd2 ");
  }
};

// A scratch folder holding the key pairs a and b (upfw-pack keygen) and the
// sample payloads; tool() runs a program of the build in it, on the sim
// camera `sim` when one is given.
class KeyedCli : public ::testing::Test {
 protected:
  std::string tmp;

  void SetUp() override {
    UPFW_SKIP_WITHOUT_SIM();
    tmp = ts::make_temp_dir("upfw-signed-");
    ASSERT_FALSE(tmp.empty());
    ASSERT_EQ(tool("upfw-pack", {"keygen", "a"}).status, 0);
    ASSERT_EQ(tool("upfw-pack", {"keygen", "b"}).status, 0);
    write_sample_payloads(tmp);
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
};

}  // namespace cli_fixture
