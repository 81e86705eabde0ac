// The update run as a process under signals and beside a second run: a
// progress reader that goes away, SIGHUP, SIGINT and SIGTERM at every phase
// (in-place write, banked write, read-back, environment write-back), and
// two installs at once. Signals are sent by wrappers put in place of the
// camera's flash_erase and sync at the moment the row names; afterwards the
// simulated boot must start a whole bank with a whole boot loader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "upgrade/upgrade_test_support.h"

extern char **environ;

namespace {

constexpr uint32_t KiB = 1024;
// Status and result-log text of a stopped update (-21).
constexpr int STOPPED_STATUS = 256 - 21;
const char *const kStoppedLog = "update stopped by a signal!\n-21\n";

// Camera devices: uboot, the two environment copies, ker2 and ai.
const char *const kUboot = "/dev/mtd0";
const char *const kKer2 = "/dev/mtd4";
const char *const kAi = "/dev/mtd10";

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UPFW_SKIP_WITHOUT_SIM();
    if (!kit::have_tool("update")) GTEST_FAIL() << "bin/update not built";
    work_ = kit::temp_dir();
    const struct {
      const char *slot;
      uint32_t size;
    } files[] = {{"bld", 128 * KiB}, {"ker", 20 * KiB + 10}, {"fs", 40 * KiB}, {"ai", 30 * KiB + 5}};
    std::string args = "--version 45.7.0.81 --bld-version 45.7.5.2 --date 2024/3/1 --ai-mask 0x10";
    unsigned seed = 31;
    for (const auto &f : files) {
      const std::string path = work_ + "/" + f.slot + ".bin";
      kit::write_file(path, kit::payload(f.size, seed++));
      args += std::string(" --") + f.slot + " " + path;
    }
    image_ = kit::pack(work_, "update.bin", args);
    ASSERT_FALSE(image_.empty());
    tmpl_ = kit::camera();
    ASSERT_FALSE(tmpl_.empty());
  }
  void TearDown() override {
    if (!tmpl_.empty()) kit::remove_tree(tmpl_);
    kit::remove_tree(work_);
  }

  // A fresh copy of the template camera.
  std::string fresh(const std::string &name) {
    const std::string cam = work_ + "/" + name;
    kit::run("rm -rf " + cam + " && cp -a " + tmpl_ + " " + cam);
    return cam;
  }
  std::string update_cmd(const std::string &cam, const std::string &args) const {
    return "env UPFW_SIM_ROOT=" + cam + " " + kit::bin("update") + " " + args;
  }
  // The simulated boot's report; its bank in *bank (0: not bootable).
  std::string boot(const std::string &cam, int *bank) const {
    std::string out;
    const int st = kit::run(kit::bin("upfw-simcam") + " boot " + cam + " --image " + image_, &out);
    const size_t at = out.find("boot: bank ");
    *bank = st == 0 && at != std::string::npos ? out[at + 11] - '0' : 0;
    return out;
  }
  // Puts `script` (a shell script body) in place of the camera program
  // `program` (a camera path); the program itself moves to DIR/sim/real/
  // under its own name (the stand-in acts by the name it runs under), and
  // the script ends by running it.
  void wrap(const std::string &cam, const std::string &program, const std::string &script) {
    const std::string name = program.substr(program.rfind('/') + 1);
    const std::string real = cam + "/sim/real/" + name;
    ASSERT_EQ(0, kit::run("mkdir -p " + cam + "/sim/real && mv " + cam + program + " " + real));
    kit::replace_program(cam + program, "#!/bin/sh\n" + script + "exec " + real + " \"$@\"\n");
  }

  std::string work_, image_, tmpl_;
};

// When a row's signal is sent.
enum trigger {
  AT_ERASE,      // as flash_erase starts on the row's device
  AT_READ_BACK,  // at the first sync after the device's erase: the write is done, its read-back next
  AT_WRITE_BACK,  // at a sync between the block writes of the environment write-back counted from the
                  // run's last one (0: the bank switch)
};

struct phase_row {
  const char *name;
  trigger when;
  const char *device;  // AT_ERASE, AT_READ_BACK
  int from_last;       // AT_WRITE_BACK
  bool group;          // to the tool's whole process group (an ssh session's hang-up, Ctrl-C)
  int bank;            // the bank the camera starts afterwards
  const char *whole;   // besides the new boot loader whole, a line the boot must show
};

const phase_row kPhases[] = {
    {"boot loader write", AT_ERASE, kUboot, 0, false, 1, ""},
    {"boot loader write, to the group", AT_ERASE, kUboot, 0, true, 1, ""},
    {"AI write", AT_ERASE, kAi, 0, false, 1, "ai: new"},
    {"kernel write (banked)", AT_ERASE, kKer2, 0, false, 1, ""},
    {"kernel write (banked), to the group", AT_ERASE, kKer2, 0, true, 1, ""},
    {"kernel read-back", AT_READ_BACK, kKer2, 0, false, 1, ""},
    {"kernel record write-back", AT_WRITE_BACK, nullptr, 3, false, 1, ""},
    {"bank-switch write-back", AT_WRITE_BACK, nullptr, 0, false, 2, "ai: new"},
};

struct signal_kind {
  int number;
  const char *name;  // as kill(1) and the tool's message name it
};
const signal_kind kSignals[] = {{SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGTERM, "TERM"}};

}  // namespace

// A --progress-fd reader that is gone before the update starts: the
// install goes on without its progress lines and the new bank starts.
TEST_F(StopTest, ProgressReaderThatExitsDoesNotStopTheUpdate) {
  signal(SIGPIPE, SIG_DFL);  // the tool starts with the default action, as from a shell
  const std::string cam = fresh("cam");
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  close(fds[0]);  // the reader is gone
  ts::run_result r = ts::run_program(
      {kit::bin("update"), "-u", image_, "--progress-fd", std::to_string(fds[1])}, {"UPFW_SIM_ROOT=" + cam});
  close(fds[1]);
  EXPECT_EQ(0, r.signal) << r.err;
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(kit::record("0\n") + kit::record("0\n"), kit::read_file(cam + "/mnt/nand/upfw.log"));
  int bank = 0;
  const std::string out = boot(cam, &bank);
  EXPECT_EQ(2, bank) << out;
}

// Every phase with every stop signal: the in-place partition the signal
// fell into is written whole, no environment write-back is left with one
// copy written, the run stops with -21 at the next safe point, and the
// camera starts the bank the row names with a whole boot loader.
TEST_F(StopTest, SignalAtEveryPhaseStopsWhereTheCameraBoots) {
  // A run without signals counts the environment write-backs.
  const std::string ref = fresh("ref");
  std::string out;
  ASSERT_EQ(0, kit::run(update_cmd(ref, "-u " + image_), &out)) << out;
  const long writebacks = kit::count_trace(ref).env_writebacks;
  ASSERT_GE(writebacks, 5);  // four records and the switch
  int ref_bank = 0;
  boot(ref, &ref_bank);
  EXPECT_EQ(2, ref_bank);

  for (const phase_row &p : kPhases) {
    for (const signal_kind &s : kSignals) {
      SCOPED_TRACE(std::string(p.name) + ", SIG" + s.name);
      const std::string cam = fresh("cam");
      const std::string fired = cam + "/sim/fired";
      const std::string kill = std::string("kill -") + s.name + (p.group ? " -" : " ") + "$UPFW_SIM_TOOL_PID\n";
      const std::string once = "[ ! -e " + fired + " ] && : > " + fired + " && " + kill;
      if (p.when == AT_ERASE) {
        wrap(cam, "/usr/sbin/flash_erase", "if [ \"$1\" = " + cam + p.device + " ]; then " + once + "fi\n");
      } else if (p.when == AT_READ_BACK) {
        wrap(cam, "/usr/sbin/flash_erase", "[ \"$1\" = " + cam + p.device + " ] && : > " + cam + "/sim/armed\n");
        wrap(cam, "/bin/sync", "if [ -e " + cam + "/sim/armed ]; then " + once + "fi\n");
      } else {
        const std::string trace = cam + "/sim/trace.log";
        wrap(cam, "/bin/sync",
             "if [ \"$(grep -c '^open /dev/mtd1 rw' " + trace + ")\" = " + std::to_string(writebacks - p.from_last) +
                 " ] && /usr/bin/tail -n 2 " + trace + " | grep -q '^write /dev/mtd[12] '; then " + once + "fi\n");
      }
      ASSERT_FALSE(HasFailure());
      // Its own process group, so that a signal to the group reaches the
      // tool and what it started, never this test.
      const int st = kit::run("exec setsid " + update_cmd(cam, "-u " + image_), &out);
      EXPECT_TRUE(kit::exists(fired)) << "the signal was never sent";
      EXPECT_EQ(STOPPED_STATUS, st) << out;
      const std::string said = "Stopped by SIG" + std::string(s.name) + (p.bank == 2 ? " after" : " before");
      EXPECT_NE(std::string::npos, out.find(said)) << out;
      EXPECT_EQ(kit::record("-21\n") + kit::record("-21\n"), kit::read_file(cam + "/mnt/nand/upfw.log"));
      const std::string prog = kit::read_file(cam + "/mnt/nand/upfw_prog.log");
      EXPECT_EQ(kStoppedLog, prog.substr(prog.size() - std::min(prog.size(), strlen(kStoppedLog)))) << prog;
      // Every write-back wrote both copies.
      kit::traffic t = kit::count_trace(cam);
      EXPECT_EQ(t.writes["/dev/mtd1"], t.writes["/dev/mtd2"]);
      int bank = 0;
      const std::string booted = boot(cam, &bank);
      EXPECT_EQ(p.bank, bank) << booted;
      EXPECT_NE(std::string::npos, booted.find("\nbootable")) << booted;
      // The boot loader is written first: whole and new whatever came later.
      EXPECT_NE(std::string::npos, booted.find("matches bld of")) << booted;
      EXPECT_NE(std::string::npos, booted.find(p.whole)) << booted;
      if (HasFailure()) return;  // one row's report is enough
      kit::remove_tree(cam);
    }
  }
}

// A setting command does not catch the stop signals: one that comes
// during its environment write-back ends it, but only once both copies
// are written (the new value stored in both).
TEST_F(StopTest, SignalDuringASettingsWriteBackEndsItAfterBothCopies) {
  for (const signal_kind &s : kSignals) {
    SCOPED_TRACE(std::string("SIG") + s.name);
    const std::string cam = fresh("cam");
    const std::string fired = cam + "/sim/fired";
    wrap(cam, "/bin/sync",
         "if /usr/bin/tail -n 2 " + cam + "/sim/trace.log | grep -q '^write /dev/mtd[12] ' && [ ! -e " + fired +
             " ]; then : > " + fired + " && kill -" + s.name + " $UPFW_SIM_TOOL_PID\nfi\n");
    ASSERT_FALSE(HasFailure());
    std::string out;
    EXPECT_EQ(128 + s.number, kit::run(update_cmd(cam, "--serverip 10.0.0.9"), &out)) << out;
    EXPECT_TRUE(kit::exists(fired));
    kit::traffic t = kit::count_trace(cam);
    EXPECT_GT(t.writes["/dev/mtd1"], 0);
    EXPECT_EQ(t.writes["/dev/mtd1"], t.writes["/dev/mtd2"]);
    // Each copy on its own holds the new value.
    for (const char *broken : {"/dev/mtd1", "/dev/mtd2"}) {
      const std::string one = fresh("one");
      kit::run("cp " + cam + "/dev/mtd1 " + cam + "/dev/mtd2 " + one + "/dev/");
      kit::write_file(one + broken, std::string(ts::read_file(one + broken).size(), '\xff'));
      EXPECT_EQ(0, kit::run(update_cmd(one, "--show"), &out));
      EXPECT_NE(std::string::npos, out.find("serverip=10.0.0.9")) << "without " << broken << ": " << out;
      kit::remove_tree(one);
    }
    kit::remove_tree(cam);
  }
}

namespace {

// Starts `update ARGS` on `cam` in the background; its pid, -1 on failure.
pid_t start_update(const std::string &cam, const std::vector<std::string> &args, const std::string &log) {
  std::vector<std::string> argv = {kit::bin("update")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> a;
  for (std::string &s : argv) a.push_back(&s[0]);
  a.push_back(nullptr);
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; e++)
    if (strncmp(*e, "UPFW_SIM_", 9) != 0) env.push_back(*e);
  env.push_back("UPFW_SIM_ROOT=" + cam);
  std::vector<char *> e;
  for (std::string &s : env) e.push_back(&s[0]);
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits up to 30 s for `path` to exist.
bool wait_for(const std::string &path) {
  for (int i = 0; i < 3000; i++) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// While one install waits inside its first erase, every command that would
// change the camera is refused at once and changes nothing; the commands
// that only read still run. The first install then completes.
TEST_F(StopTest, SecondRunIsRefusedWhileAnInstallRuns) {
  const std::string cam = fresh("cam");
  wrap(cam, "/usr/sbin/flash_erase",
       ": > " + cam + "/sim/waiting\nwhile [ ! -e " + cam + "/sim/go ]; do /bin/sleep 0.05; done\n");
  ASSERT_FALSE(HasFailure());
  const pid_t first = start_update(cam, {"-u", image_}, work_ + "/first.log");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_for(cam + "/sim/waiting"));
  kit::clear_trace(cam);

  const struct {
    std::vector<std::string> args;
    int status;
  } second[] = {
      {{"-u", image_}, 256 - 22},       {{"-a", image_}, 256 - 22}, {{"-S", "2"}, 256 - 22},
      {{"--mark-good"}, 256 - 22},      {{"-D", "3"}, 256 - 22},    {{"--serverip", "10.0.0.9"}, 256 - 22},
      {{"--check", "-u", image_}, 0}, {{"--show"}, 0},            {{"-l", image_}, 0},
      {{"-v"}, 0},
  };
  for (const auto &c : second) {
    std::vector<std::string> argv = {kit::bin("update")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv[1]);
    const auto began = std::chrono::steady_clock::now();
    ts::run_result r = ts::run_program(argv, {"UPFW_SIM_ROOT=" + cam});
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    const bool refused = c.status != 0;
    EXPECT_EQ(refused, r.err.find("Another update is running (it holds /run/update.lock)") != std::string::npos)
        << r.err;
    if (refused) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
      EXPECT_EQ("", r.out);
    }
  }
  // The refused runs and the readers changed no flash.
  const kit::traffic t = kit::count_trace(cam);
  EXPECT_TRUE(t.writes.empty() && t.erases.empty()) << kit::read_file(cam + "/sim/trace.log");

  kit::write_file(cam + "/sim/go", "");
  int st = 0;
  ASSERT_EQ(first, waitpid(first, &st, 0));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kit::read_file(work_ + "/first.log");
  int bank = 0;
  const std::string out = boot(cam, &bank);
  EXPECT_EQ(2, bank) << out;
  EXPECT_NE(std::string::npos, out.find("matches bld of")) << out;

  // The lock went with the first run: the next one is not refused.
  std::string again;
  EXPECT_EQ(0, kit::run(update_cmd(cam, "-D 3"), &again)) << again;
}
