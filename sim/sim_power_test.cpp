// Power cuts: the flash-changing operation at the cut takes half effect and
// the tool dies at once with every process it started, stand-ins included.
#include "sim/sim_test_support.h"

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace {

using simtest::k_block;
using simtest::k_page;

bool process_gone(pid_t pid) {
  std::string stat = simtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t rp = stat.rfind(')');
  char state = rp != std::string::npos && rp + 2 < stat.size() ? stat[rp + 2] : '?';
  return state == 'Z' || state == 'X';
}

class SimPower : public simtest::SimCamera {
 protected:
  void SetUp() override {
    SimCamera::SetUp();
    // Orphaned children come to this process, which reaps them below.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  // Runs the cut helper with `args`; returns its wait status.
  int run_helper(const std::vector<std::string> &args) {
    std::vector<std::string> all = {UPFW_BIN_DIR "/upfw-sim-cut-helper", root + "/children"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      execv(argv[0], argv.data());
      _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // Every child that the helper started has died.
  void expect_children_gone() {
    std::vector<pid_t> pids;
    for (const auto &l : simtest::lines_of(simtest::read_file(root + "/children")))
      if (!l.empty()) pids.push_back(static_cast<pid_t>(std::stoi(l)));
    ASSERT_EQ(pids.size(), 2u) << "the helper notes two children";
    for (int i = 0; i < 200; i++) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      bool all = true;
      for (pid_t p : pids) all = all && process_gone(p);
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t p : pids) EXPECT_TRUE(process_gone(p)) << "child " << p << " still runs";
  }

  void set_cut(const char *n) { simtest::write_file(root + "/sim/power_cut_after", n); }
  std::string cut_file() { return simtest::read_file(root + "/sim/power_cut_after"); }

  void TearDown() override {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    SimCamera::TearDown();
  }
};

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

TEST_F(SimPower, CutTearsTheWriteInHalfAndKillsTheToolAndItsChildren) {
  set_cut("1\n");
  int status = run_helper({"write", "/dev/mtd0", "0", std::to_string(k_page), "3"});
  EXPECT_TRUE(killed(status)) << status;
  expect_children_gone();
  std::string f = flash(0);
  EXPECT_EQ(f.substr(0, k_page), std::string(k_page, '\0'));
  EXPECT_EQ(f.substr(k_page, k_page / 2), std::string(k_page / 2, '\0'));
  EXPECT_EQ(f.substr(k_page + k_page / 2), std::string(f.size() - k_page - k_page / 2, '\xff'));
  EXPECT_EQ(cut_file(), "-1\n");
  EXPECT_EQ(count_prefix("write /dev/mtd0 "), 2u);
  EXPECT_TRUE(traced("write /dev/mtd0 0x00000800 2048 power_cut"));
}

TEST_F(SimPower, CutInAOneByteWriteStoresNothing) {
  // The obsolete-flag byte of a NOR environment copy: one write call of one byte.
  set_cut("0");
  int status = run_helper({"write", "/dev/mtd1", "5", "1", "1"});
  EXPECT_TRUE(killed(status)) << status;
  expect_children_gone();
  EXPECT_EQ(flash(1), std::string(2 * 64 * 1024, '\xff'));
  EXPECT_EQ(cut_file(), "-1\n");
  EXPECT_TRUE(traced("write /dev/mtd1 0x00000005 1 power_cut"));
}

TEST_F(SimPower, CutTearsTheEraseBlockByBlock) {
  fill_flash(0, '\0');
  set_cut("1");
  int status = run_helper({"erase", "/dev/mtd0", "0", std::to_string(3 * k_block)});
  EXPECT_TRUE(killed(status)) << status;
  expect_children_gone();
  std::string f = flash(0);
  EXPECT_EQ(f.substr(0, k_block + k_block / 2), std::string(k_block + k_block / 2, '\xff'));
  EXPECT_EQ(f.substr(k_block + k_block / 2), std::string(f.size() - k_block - k_block / 2, '\0'));
  EXPECT_EQ(cut_file(), "-1\n");
}

TEST_F(SimPower, FlashEraseStandInTakesPartInTheCount) {
  link_standin("/usr/sbin/flash_erase");
  fill_flash(0, '\0');
  set_bad(0, "1");
  set_cut("2");  // blocks 0 and 2 erased (1 is bad), the cut comes in block 3
  int status = run_helper({"shell", root + "/usr/sbin/flash_erase " + root + "/dev/mtd0 0 0"});
  EXPECT_TRUE(killed(status)) << status;
  expect_children_gone();
  std::string f = flash(0);
  EXPECT_EQ(f.substr(0, k_block), std::string(k_block, '\xff'));
  EXPECT_EQ(f.substr(k_block, k_block), std::string(k_block, '\0'));
  EXPECT_EQ(f.substr(2 * k_block, k_block + k_block / 2), std::string(k_block + k_block / 2, '\xff'));
  EXPECT_EQ(f.substr(3 * k_block + k_block / 2), std::string(f.size() - 3 * k_block - k_block / 2, '\0'));
  EXPECT_EQ(cut_file(), "-1\n");
  EXPECT_TRUE(traced("erase /dev/mtd0 0x00060000 0x00020000 power_cut"));
}

TEST_F(SimPower, CountDownWithoutReachingTheCutAndAfterIt) {
  set_cut("5");
  EXPECT_EQ(run_helper({"write", "/dev/mtd0", "0", std::to_string(k_page), "3"}), 0);
  EXPECT_EQ(cut_file(), "2\n");
  EXPECT_EQ(count_prefix("write /dev/mtd0 "), 3u);  // none lost when the tool ends
  set_cut("-1\n");  // the cut has happened: the next run goes on normally
  EXPECT_EQ(run_helper({"erase", "/dev/mtd0", "0", std::to_string(k_block)}), 0);
  EXPECT_EQ(cut_file(), "-1\n");
  EXPECT_EQ(flash(0), std::string(k_block * simtest::k_blocks, '\xff'));
}

// A descriptor that knew a block erased must not take the half page that
// another process's cut left there for erased flash.
TEST_F(SimPower, WriteAfterACutElsewhereAndsWhatTheCutLeft) {
  int fd = plat_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plat_mtd_erase(fd, k_block, k_block), 0);
  const std::string data(k_page, '\xf0'), zeros(k_page, '\0');
  ASSERT_EQ(plat_pwrite(fd, data.data(), data.size(), k_block), static_cast<ssize_t>(k_page));
  set_cut("1");  // the helper stores page 1 of the block, then half of page 2
  int status = run_helper({"write", "/dev/mtd0", std::to_string(k_block + k_page), std::to_string(k_page), "3"});
  EXPECT_TRUE(killed(status)) << status;
  expect_children_gone();
  for (uint32_t page = 1; page <= 3; page++)
    ASSERT_EQ(plat_pwrite(fd, data.data(), data.size(), k_block + page * k_page), static_cast<ssize_t>(k_page));
  plat_close(fd);
  EXPECT_TRUE(flash(0).substr(k_block, 4 * k_page) ==
              data + zeros + zeros.substr(0, k_page / 2) + data.substr(k_page / 2) + data);
}

}  // namespace
