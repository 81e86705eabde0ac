// The simulated camera's shell, stand-ins, kernel calls, sleeps, EEPROM and
// MDIO controller.
#include "sim/sim_test_support.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <sys/wait.h>

namespace {

using simtest::k_block;

class SimSystem : public simtest::SimCamera {};

TEST_F(SimSystem, ShellSeesOnlyTheCamerasProgramsAndItsRoot) {
  // No reboot in the camera: it fails as not found and never reaches the host's.
  int status = plat_system("reboot");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);

  FILE *out = plat_popen_read("echo \"$PATH\"; echo \"$UPFW_SIM_ROOT\"; sleep 0; echo done");
  ASSERT_NE(out, nullptr);
  char line[3][PATH_MAX] = {};
  for (auto &l : line) ASSERT_NE(fgets(l, sizeof l, out), nullptr);
  EXPECT_EQ(plat_pclose(out), 0);
  EXPECT_EQ(std::string(line[0]), root + "/bin:" + root + "/usr/sbin\n");
  EXPECT_EQ(std::string(line[1]), root + "\n");
  EXPECT_STREQ(line[2], "done\n");  // sleep came from DIR/bin

  status = plat_system("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(traced("shell reboot"));
  EXPECT_TRUE(traced("shell exit 3"));

  // One line per command, also for a command that ends in a line end (as
  // the /proc/mtd look-up does) or holds one.
  clear_trace();
  ASSERT_EQ(plat_system("grep x /dev/null \n"), 256);
  out = plat_popen_read("true\ntrue\n");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(plat_pclose(out), 0);
  EXPECT_EQ(trace(), (std::vector<std::string>{"shell grep x /dev/null ", "shell true\\ntrue"}));
}

TEST_F(SimSystem, RecordingStandInsTraceTheirCommandLine) {
  for (const char *p : {"/bin/reboot", "/bin/killall", "/bin/ubidetach", "/bin/lsof"}) link_standin(p);
  char ctrl[PATH_MAX], cmd[2 * PATH_MAX];
  snprintf(cmd, sizeof cmd, "ubidetach -d 1 %s", plat_path("/dev/ubi_ctrl", ctrl, sizeof ctrl));
  for (const char *c : {static_cast<const char *>("reboot"), "killall -9 lpr;", static_cast<const char *>(cmd), "lsof -n"}) EXPECT_EQ(plat_system(c), 0) << c;
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "shell reboot",
                         "reboot",
                         "shell killall -9 lpr;",
                         "killall -9 lpr",
                         std::string("shell ") + cmd,
                         "ubidetach -d 1 /dev/ubi_ctrl",
                         "shell lsof -n",
                         "lsof -n",
                     }));
}

TEST_F(SimSystem, FlashEraseStandInSkipsBadBlocksAndTracesOnlyErases) {
  link_standin("/usr/sbin/flash_erase");
  fill_flash(0, '\0');
  set_bad(0, "2 5");
  char tool[PATH_MAX], dev[PATH_MAX], cmd[3 * PATH_MAX];
  snprintf(cmd, sizeof cmd, "%s %s 0 0 > %s/erase.out", plat_path("/usr/sbin/flash_erase", tool, sizeof tool),
           plat_path("/dev/mtd0", dev, sizeof dev), root.c_str());
  EXPECT_EQ(plat_system(cmd), 0);
  std::string f = flash(0);
  for (uint32_t b = 0; b < simtest::k_blocks; b++) {
    char want = b == 2 || b == 5 ? '\0' : '\xff';
    EXPECT_EQ(f.substr(b * k_block, k_block), std::string(k_block, want)) << "block " << b;
  }
  EXPECT_EQ(simtest::read_file(root + "/erase.out"),
            "flash_erase: Skipping bad block at 00040000\nflash_erase: Skipping bad block at 000a0000\n");
  EXPECT_EQ(count_prefix("erase /dev/mtd0 "), 6u);
  EXPECT_TRUE(traced("erase /dev/mtd0 0x00020000 0x00020000"));
  EXPECT_EQ(count_prefix("badblock"), 0u);
  EXPECT_EQ(count_prefix("open"), 0u);

  // START and COUNT limit the erase: two blocks from block 6.
  fill_flash(0, '\0');
  snprintf(cmd, sizeof cmd, "%s %s 0xc0000 2", tool, dev);
  EXPECT_EQ(plat_system(cmd), 0);
  f = flash(0);
  EXPECT_EQ(f.substr(0, 6 * k_block), std::string(6 * k_block, '\0'));
  EXPECT_EQ(f.substr(6 * k_block), std::string(2 * k_block, '\xff'));

  // A good block that cannot be erased is a failure.
  simtest::write_file(root + "/sys/class/mtd/mtd0/type", "rom\n");
  snprintf(cmd, sizeof cmd, "%s %s 0 0 2>/dev/null", tool, dev);
  int status = plat_system(cmd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

TEST_F(SimSystem, SleepsAreRecordedNotSlept) {
  auto t0 = std::chrono::steady_clock::now();
  plat_sleep_us(30UL * 1000 * 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  setenv("UPFW_SIM_REAL_SLEEP", "1", 1);
  t0 = std::chrono::steady_clock::now();
  plat_sleep_us(20000);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  EXPECT_EQ(trace(), (std::vector<std::string>{"sleep 30000000", "sleep 20000"}));
}

// Every call of the sim that succeeds leaves the error number as it found
// it, the calls without a result (sleeps, register writes) included: the
// first trace line after a start makes the sim look for DIR/sim, which is
// there already, and that look-up must not show in the tool's reports.
TEST_F(SimSystem, SuccessfulCallsKeepTheErrorNumber) {
  int i2c = -1, mem = -1;
  void *window = nullptr;
  char buf[PATH_MAX];
  struct stat st{};
  const struct {
    const char *what;
    std::function<bool()> call;  // true when the call succeeded
  } calls[] = {
      {"sleep", [] { plat_sleep_us(10); return true; }},
      {"path", [&] { return plat_path("/dev/mtd0", buf, sizeof buf) == buf; }},
      {"stat", [&] { return plat_stat("/proc/mounts", &st) == 0; }},
      {"access", [] { return plat_access("/proc/mounts", R_OK) == 0; }},
      {"fopen", [] {
         FILE *f = plat_fopen("/proc/mounts", "r");
         return f != nullptr && fclose(f) == 0;
       }},
      {"system", [] { return plat_system("exit 0") == 0; }},
      {"popen", [] {
         FILE *p = plat_popen_read("echo x");
         char line[8];
         return p != nullptr && fgets(line, sizeof line, p) != nullptr && plat_pclose(p) == 0;
       }},
      {"umount", [] { return plat_umount("/mnt/nand9") == 0; }},
      {"i2c", [&] {
         uint8_t reg = 3;
         i2c = plat_open("/dev/i2c-2", O_RDWR);
         return i2c >= 0 && plat_i2c_ioctl(i2c, 0x0703, 0x50) == 0 && plat_i2c_read_byte(i2c, &reg) == 1 &&
                reg == 0x43 && plat_close(i2c) == 0;
       }},
      {"mem map", [&] {
         mem = plat_open("/dev/mem", O_RDWR | O_SYNC);
         window = mem >= 0 ? plat_mem_map(mem, 128, 0x10011000) : nullptr;
         return window != nullptr;
       }},
      {"register write", [&] { plat_reg_write32(window, 0x100, 0x302); return true; }},
      {"register read", [&] { return plat_reg_read32(window, 0x104) == 0xFFFF; }},
      {"mem unmap", [&] { return plat_mem_unmap(window, 128) == 0 && plat_close(mem) == 0; }},
  };
  start();  // the trace file is opened afresh by the first line
  for (const auto &c : calls) {
    errno = EACCES;
    ASSERT_TRUE(c.call()) << c.what;
    EXPECT_EQ(errno, EACCES) << c.what;
  }
}

TEST_F(SimSystem, UmountRemovesTheMountLinesUnlessBusy) {
  std::string mounts = simtest::read_file(root + "/proc/mounts");
  simtest::write_file(root + "/sim/umount_busy", "");
  errno = 0;
  EXPECT_EQ(plat_umount("/mnt/nand4"), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(simtest::read_file(root + "/proc/mounts"), mounts);

  unlink((root + "/sim/umount_busy").c_str());
  EXPECT_EQ(plat_umount("/mnt/nand4"), 0);
  EXPECT_EQ(simtest::read_file(root + "/proc/mounts"),
            "ubi0:rootfs / ubifs rw 0 0\n"
            "ubi1:ai2 /mnt/nand44 ubifs rw 0 0\n");
  EXPECT_EQ(plat_umount("/mnt/nand5"), 0);  // nothing mounted there: still succeeds
  EXPECT_EQ(trace(), (std::vector<std::string>{"umount /mnt/nand4 0 failed EBUSY", "umount /mnt/nand4 0",
                                               "umount /mnt/nand5 0"}));
}

TEST_F(SimSystem, EepromRegistersAreTheBytesOfTheFile) {
  int fd = plat_open("/dev/i2c-2", O_RDWR);
  ASSERT_GE(fd, 0);
  for (unsigned long req : {0x0703UL, 0x0709UL, 0x070AUL}) EXPECT_EQ(plat_i2c_ioctl(fd, req, req == 0x0703 ? 0xA0 : 0), 0);
  EXPECT_EQ(plat_i2c_ioctl(fd, 0x0704, 0), -1);
  for (uint8_t reg : {0, 5, 31}) {
    uint8_t b = reg;
    EXPECT_EQ(plat_i2c_read_byte(fd, &b), 1);
    EXPECT_EQ(b, 0x40 + reg);
  }
  uint8_t past = 200;
  EXPECT_EQ(plat_i2c_read_byte(fd, &past), 0);
  plat_close(fd);
  EXPECT_TRUE(traced("open /dev/i2c-2 rw"));
  EXPECT_TRUE(traced("i2cread /dev/i2c-2 0x05"));
  EXPECT_TRUE(traced("i2cread /dev/i2c-2 0xc8"));

  unlink((root + "/dev/i2c-2").c_str());
  errno = 0;
  EXPECT_EQ(plat_open("/dev/i2c-2", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(traced("open /dev/i2c-2 rw failed ENOENT"));
}

TEST_F(SimSystem, MdioControllerFollowsItsModelFile) {
  struct {
    const char *model;  // DIR/sim/mdio, nullptr: none
    uint32_t before, after, data;
  } cases[] = {
      {nullptr, 0x8000, 0x8000, 0xFFFF},
      {"ready=0\n", 0, 0x8000, 0xFFFF},
      {"finish=0\n", 0x8000, 0, 0},
      {"ready = 1\nvalue=0x1937C\n", 0x8000, 0x8000, 0x1937C},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.model != nullptr ? c.model : "default");
    unlink((root + "/sim/mdio").c_str());
    if (c.model != nullptr) simtest::write_file(root + "/sim/mdio", c.model);
    clear_trace();
    int fd = plat_open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    void *base = plat_mem_map(fd, 128, 0x10011000);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(plat_reg_read32(base, 0x100) & 0x8000, c.before);
    plat_reg_write32(base, 0x100, 0);
    plat_reg_write32(base, 0x100, 0x302);
    EXPECT_EQ(plat_reg_read32(base, 0x100) & 0x8000, c.after);
    EXPECT_EQ(plat_reg_read32(base, 0x104), c.data);
    EXPECT_EQ(plat_mem_unmap(base, 128), 0);
    plat_close(fd);
    EXPECT_EQ(trace(), (std::vector<std::string>{"open /dev/mem rw", "mmap /dev/mem 0x10011000 128",
                                                 "mdio_cmd 0x00000000", "mdio_cmd 0x00000302", "close /dev/mem"}));
  }
  unlink((root + "/dev/mem").c_str());
  EXPECT_EQ(plat_open("/dev/mem", O_RDWR | O_SYNC), -1);
}

// ---- paths in shell commands ------------------------------------------------

// The shell's single quotes around `text`, written out independently of the
// sim: a ' inside becomes '\''.
std::string single_quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Roots with and without characters the shell acts on: the path in a
// command is the resolved one, quoted only when it must be, and the shell
// gives back exactly the resolved path.
TEST(SimShellPath, QuotedOnlyWhenTheRootNeedsItAndReadBackExactly) {
  const std::string base = ts::make_temp_dir("upfw-quote-");
  ASSERT_FALSE(base.empty());
  char real[PATH_MAX];
  ASSERT_NE(realpath(base.c_str(), real), nullptr);
  struct {
    const char *name;
    bool quoted;
  } cases[] = {
      {"plain-cam_1.0", false},
      {"my cam", true},
      {"it's", true},
      {"$HOME;x", true},
      {"a b'q'$v;w*", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = std::string(real) + "/" + c.name;
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    setenv("UPFW_SIM_ROOT", root.c_str(), 1);
    ASSERT_EQ(plat_init(), 0);
    char plain[PATH_MAX], shell[PATH_MAX];
    const std::string resolved = plat_path("/mnt/nand/upfw.log", plain, sizeof plain);
    EXPECT_EQ(resolved, root + "/mnt/nand/upfw.log");
    EXPECT_EQ(std::string(plat_shell_path("/mnt/nand/upfw.log", shell, sizeof shell)),
              c.quoted ? single_quoted(resolved) : resolved);
    // The shell's own reading of the word (printf is built into sh).
    FILE *out = plat_popen_read((std::string("printf '%s' ") + shell).c_str());
    ASSERT_NE(out, nullptr);
    char back[PATH_MAX] = {};
    size_t n = fread(back, 1, sizeof back - 1, out);
    plat_pclose(out);
    EXPECT_EQ(std::string(back, n), resolved);
    // The command line's image path stays as given; one that does not fit
    // is a lone quote, which the shell refuses whole.
    plat_set_literal_path("my image.bin");
    EXPECT_STREQ(plat_shell_path("my image.bin", shell, sizeof shell), "'my image.bin'");
    plat_set_literal_path(nullptr);
    char small[16];
    EXPECT_STREQ(plat_shell_path("/mnt/nand/upfw.log", small, sizeof small), "'");
    // Nor does a camera path that, under the root, is longer than any path
    // the kernel takes: it is never cut to a shorter path that may exist.
    const std::string deep = "/mnt/" + std::string(PATH_MAX, 'd');
    std::vector<char> wide(3 * PATH_MAX);
    EXPECT_STREQ(plat_shell_path(deep.c_str(), wide.data(), wide.size()), "'");
  }
  unsetenv("UPFW_SIM_ROOT");
  plat_init();
  ts::remove_tree(base);
}

// A ':' in the root cannot be quoted out of the camera's PATH, whose
// entries it separates: such a root is refused, naming the reason, instead
// of putting folders outside the camera on that PATH.
TEST(SimShellPath, RootWithAColonIsRefused) {
  const std::string base = ts::make_temp_dir("upfw-colon-");
  ASSERT_FALSE(base.empty());
  const std::string root = base + "/cam:bin";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  setenv("UPFW_SIM_ROOT", root.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(plat_init(), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("holds a ':'"), std::string::npos) << err;
  unsetenv("UPFW_SIM_ROOT");
  plat_init();
  ts::remove_tree(base);
}

// A whole update in a sim root whose name holds a blank, quotes, $ and ;
// works, and the files that unquoted commands would reach beside the root
// (`rm -f DIR/...` would remove base/a and ./bq, then run w/...) stay. The
// shell commands are those of a plain root, with each path quoted.
TEST(SimShellPath, WholeUpdateInARootWithShellCharacters) {
  UPFW_SKIP_WITHOUT_SIM();
  const std::string made = ts::make_temp_dir("upfw-quote-");
  ASSERT_FALSE(made.empty());
  char real[PATH_MAX];
  ASSERT_NE(realpath(made.c_str(), real), nullptr);
  const std::string base = real;
  const std::string odd = base + "/a b'q'$v;w", plain = base + "/plain";
  for (const char *outside : {"/a", "/bq"}) ts::write_file(base + outside, "keep");
  const std::string ker = std::string(64 * 1024, 'k'), fs = std::string(256 * 1024, 'f');
  ts::write_file(base + "/ker.bin", ker);
  ts::write_file(base + "/fs.bin", fs);
  ts::run_result packed = ts::run_program({ts::bin("upfw-pack"), "-o", base + "/u.bin", "--ker", base + "/ker.bin",
                                           "--fs", base + "/fs.bin", "--version", "45.7.0.81", "--date", "2024/3/1",
                                           "--ai-mask", "0x10"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  std::vector<std::string> shell_lines[2];
  int i = 0;
  for (const std::string &cam : {plain, odd}) {
    SCOPED_TRACE(cam);
    ts::run_result made_cam =
        ts::create_camera(cam, {"--uboot-version", "0x2d070301", "--eeprom", "TSV6A2B0C1D2E3F4G5H40J8K9L000MXY"});
    ASSERT_EQ(made_cam.status, 0) << made_cam.err;
    ts::write_file(cam + "/mnt/nand/upfw.log", "stale");
    ts::clear_trace(cam);
    ts::run_result r = ts::run_program({ts::bin("update"), "-u", base + "/u.bin"},
                                       {"UPFW_SIM_ROOT=" + cam, "UPFW_SIM_TOOL_PID"}, base);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(ts::read_file(cam + "/mnt/nand/upfw_prog.log").find("update success!") != std::string::npos);
    shell_lines[i++] = ts::trace_lines(cam, "shell", true);
  }
  for (const char *outside : {"/a", "/bq"}) EXPECT_EQ(ts::read_file(base + outside), "keep") << outside;
  // The plain root's commands carry its paths as they are; the odd root's
  // the same commands, each path quoted.
  ASSERT_FALSE(shell_lines[0].empty());
  ASSERT_EQ(shell_lines[0].size(), shell_lines[1].size());
  for (size_t l = 0; l < shell_lines[0].size(); l++) {
    const std::string &line = shell_lines[0][l];
    EXPECT_EQ(line.find('\''), std::string::npos) << line;
    std::string want;
    for (size_t at = 0; at <= line.size();) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      const std::string word = line.substr(at, end - at);
      want += word.compare(0, plain.size() + 1, plain + "/") == 0 ? single_quoted(odd + word.substr(plain.size()))
                                                                   : word;
      if (end < line.size()) want += ' ';
      at = end + 1;
    }
    EXPECT_EQ(shell_lines[1][l], want);
  }
  ts::remove_tree(base);
}

}  // namespace
