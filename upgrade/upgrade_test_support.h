// Test fixtures of the update engine: sim cameras and images made with the
// project's tools (upfw-simcam, upfw-pack), files under the sim root, the
// flash traffic of the sim's trace, and subprocess runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fwenv/fwenv.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace kit {

using ts::bin;
using ts::clear_trace;
using ts::exists;
using ts::have_tool;
using ts::read_file;
using ts::write_file;

inline std::string temp_dir() { return ts::make_temp_dir("upfw-upgrade-"); }

// Runs a shell command outside any sim camera of this process; its standard
// output and error go to *out. Returns the exit status, or 128 + signal when
// it was killed.
inline int run(const std::string &cmd, std::string *out = nullptr) {
  ts::run_result r = ts::run_shell(cmd + " 2>&1", {"UPFW_SIM_ROOT", "UPFW_SIM_TOOL_PID"});
  if (out) *out = r.out;
  if (r.signal != 0) return 128 + r.signal;
  return r.status;
}

// Puts a shell script in place of a program of the camera (most are links
// to the shared stand-in binary, which must stay as it is).
inline void replace_program(const std::string &path, const std::string &script) {
  unlink(path.c_str());
  write_file(path, script);
  chmod(path.c_str(), 0755);
}

// One 256-byte record of the result log: the text, zero-filled.
inline std::string record(const std::string &text) {
  std::string r = text;
  r.resize(256, '\0');
  return r;
}

inline void remove_tree(const std::string &dir) {
  if (dir.size() > 5 && dir.rfind("/tmp/", 0) == 0) ts::remove_tree(dir);
}

using ts::payload;  // deterministic payload bytes (tests/support/files.h)

// Makes a sim camera in a fresh directory; "" on failure (with the tool's
// output in the test log).
inline std::string camera(const std::string &options = "") {
  std::string dir = temp_dir();
  ts::run_result r = ts::create_camera(dir, ts::words(options));
  if (r.status != 0) {
    ADD_FAILURE() << "upfw-simcam create " << options << ": " << r.out << r.err;
    remove_tree(dir);
    return "";
  }
  return dir;
}

// Packs an image into dir/name from payload files already written; returns
// its path or "".
inline std::string pack(const std::string &dir, const std::string &name, const std::string &args) {
  std::string path = dir + "/" + name;
  std::string out;
  int st = run(bin("upfw-pack") + " -o " + path + " " + args, &out);
  if (st != 0) {
    ADD_FAILURE() << "upfw-pack " << args << ": " << out;
    return "";
  }
  return path;
}

// Turns the sim of `dir` on for this process and loads its environment.
// Faults (DIR/sim/faults) are read here: write them first.
inline bool use_camera(const std::string &dir) {
  hs_env_close();
  setenv("UPFW_SIM_ROOT", dir.c_str(), 1);
  if (plat_init() != 0) return false;
  return hs_env_open() == 0;
}

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  std::stringstream s(text);
  std::string l;
  while (std::getline(s, l)) v.push_back(l);
  return v;
}

// Flash traffic of the trace: page writes, page reads and erase blocks per
// device, bad-block queries, pauses and environment write-backs.
struct traffic {
  std::map<std::string, long> writes, reads, erased_blocks, erases, queries;
  long sleeps = 0;
  long env_writebacks = 0;
  std::vector<std::string> shell;
};

inline traffic count_trace(const std::string &dir, uint32_t erase_size = 0x20000) {
  traffic t;
  for (const std::string &l : lines(read_file(dir + "/sim/trace.log"))) {
    std::stringstream s(l);
    std::string op, path;
    s >> op >> path;
    if (l.find(" failed") != std::string::npos) continue;
    if (op == "write") {
      t.writes[path]++;
    } else if (op == "read") {
      t.reads[path]++;
    } else if (op == "erase") {
      std::string start, len;
      s >> start >> len;
      t.erases[path]++;
      t.erased_blocks[path] += (long)(strtoul(len.c_str(), nullptr, 16) / erase_size);
    } else if (op == "badblock") {
      t.queries[path]++;
    } else if (op == "sleep") {
      t.sleeps++;
    } else if (op == "shell") {
      t.shell.push_back(l.substr(6));
    } else if (op == "open" && path == "/dev/mtd1" && l.find(" rw") != std::string::npos) {
      t.env_writebacks++;
    }
  }
  return t;
}

// Runs `update ARGS` on the sim camera cam; its status, its output in *out.
inline int update_on(const std::string &cam, const std::string &args, std::string *out = nullptr) {
  return run("env UPFW_SIM_ROOT=" + cam + " " + bin("update") + " " + args, out);
}

// Powers the camera on until a bank comes up (at most max times; update
// --mark-good runs in it), checking the banks against image; the bank that
// came up, 0 when none did.
inline int power_on(const std::string &cam, const std::string &image, std::string *out, int max = 10) {
  const int st = run(bin("upfw-simcam") + " power-on " + cam + " --max " + std::to_string(max) + " --image " + image,
                     out);
  const size_t at = out->rfind("boot: bank ");
  if (st != 0 || at == std::string::npos || out->find("bootable", at) == std::string::npos) return 0;
  return (*out)[at + 11] - '0';
}

// A variable of the camera's environment as the boot loader loads it,
// "(none)" when absent.
inline std::string boot_env(const std::string &cam, const std::string &name) {
  std::string out;
  run(bin("upfw-simcam") + " env " + cam, &out);
  for (const std::string &l : lines(out))
    if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
  return "(none)";
}

// A scratch folder with a kernel and a file-system payload, images packed
// from them, and the sim cameras (of the usual product) a test makes, all
// removed at the end; update(), power_on() and env() on those cameras.
class BankedCameras : public ::testing::Test {
 protected:
  static constexpr const char *camera_options = "--eeprom TSV6A2B0C1D2E3F4G5H40J8K9L000MXY --uboot-version 0x2d070301";

  void SetUp() override {
    UPFW_SKIP_WITHOUT_SIM();
    if (!have_tool("update")) GTEST_FAIL() << "bin/update not built";
    work_ = temp_dir();
    write_file(work_ + "/ker.bin", payload(20 * 1024, 31));
    write_file(work_ + "/fs.bin", payload(40 * 1024, 32));
  }
  void TearDown() override {
    for (const std::string &c : cams_) remove_tree(c);
    remove_tree(work_);
  }
  // The kernel and file system packed as version 45.7.0.81 with `extra`.
  std::string pack_banked(const std::string &name, const std::string &extra) {
    return kit::pack(work_, name,
                     "--version 45.7.0.81 --date 2024/3/1 --ai-mask 0x10 --ker " + work_ + "/ker.bin --fs " + work_ +
                         "/fs.bin " + extra);
  }
  std::string camera(const std::string &options) {
    std::string c = kit::camera(std::string(camera_options) + " " + options);
    if (!c.empty()) cams_.push_back(c);
    return c;
  }
  int update(const std::string &cam, const std::string &args, std::string *out = nullptr) {
    return update_on(cam, args, out);
  }
  std::string env(const std::string &cam, const std::string &name) { return boot_env(cam, name); }

  std::string work_;
  std::vector<std::string> cams_;
};

}  // namespace kit

