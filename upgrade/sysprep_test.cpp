// Result log layout, progress-log offsets, AI partition release and cache drops.
#include <gtest/gtest.h>

#include <string>

#include "upgrade/upgrade_test_support.h"
#include "upgrade/sysprep.h"
#include "upgrade/update_logs.h"

namespace {

// Each test gets a fresh temporary root holding /mnt/nand, and UPFW_SIM_ROOT is set before
// plat_init, so the logs named /mnt/nand/... are read back under dir_.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UPFW_SKIP_WITHOUT_SIM();
    dir_ = kit::temp_dir();
    ASSERT_EQ(0, mkdir((dir_ + "/mnt").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_ + "/mnt/nand").c_str(), 0755));
    setenv("UPFW_SIM_ROOT", dir_.c_str(), 1);
    ASSERT_EQ(0, plat_init());
  }
  void TearDown() override { kit::remove_tree(dir_); }
  std::string dir_;
};

}  // namespace

// The second record reuses the buffer of the first. For -17 with "", the NUL overwrites the '-'
// and "17\n" remains. For 12345 with "ab", "ab\0" covers "123" and leaves "45\n". 300 x's are cut
// to 255 plus a NUL.
TEST_F(LogTest, ResultLogIsTwoRecordsFormedInOneBuffer) {
  struct row {
    int code;
    std::string text;
    std::string rec1, rec2;
  } rows[] = {
      {0, "0\n", "0\n", "0\n"},
      {255, "Umount ai part more than 30.", "255\n", "Umount ai part more than 30."},
      // The text record is written over the code record's characters.
      {-17, "", "-17\n", std::string("\0" "17\n", 4)},
      {12345, "ab", "12345\n", std::string("ab\0" "45\n", 6)},
      {1, std::string(300, 'x'), "1\n", std::string(255, 'x')},
  };
  for (const row &w : rows) {
    testing::internal::CaptureStderr();
    // The result is the byte count of the second 256-byte write, whatever the text's length.
    EXPECT_EQ(256, upfw_log_result(w.code, w.text.c_str()));
    // Standard error gets the whole text, even the 300-character row that the record truncates.
    EXPECT_EQ(w.text, testing::internal::GetCapturedStderr());
    EXPECT_EQ(kit::record(w.rec1) + kit::record(w.rec2), kit::read_file(dir_ + "/mnt/nand/upfw.log")) << w.code;
  }
}

TEST_F(LogTest, ResultLogThatCannotBeCreatedFails) {
  // Without the directory, O_CREAT cannot make the file, so the open fails and perror prints its
  // prefix.
  ASSERT_EQ(0, rmdir((dir_ + "/mnt/nand").c_str()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, upfw_log_result(0, "0\n"));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("open /mnt/nand/upfw.log: "));
}

TEST_F(LogTest, ProgressLogWritesAtTheRememberedOffset) {
  const std::string path = dir_ + "/mnt/nand/upfw_prog.log";
  // Created afresh: the offset starts again at 0.
  ASSERT_EQ(0, upfw_prog_log("ker2:begin write\n"));
  ASSERT_EQ(0, upfw_prog_log("ker2:end write\n"));
  EXPECT_EQ("ker2:begin write\nker2:end write\n", kit::read_file(path));

  // Text put into the file by anyone else is overwritten from the offset on.
  kit::write_file(path, "ker2:begin write\nker2:end write\nXXXXXXXXXXXXXXXXXXXXXXXX");
  // The remembered offset is 32 (17 + 15 bytes), so these 16 bytes cover 16 of the 24 X's and
  // leave 8.
  ASSERT_EQ(0, upfw_prog_log("fs2:begin write\n"));
  EXPECT_EQ("ker2:begin write\nker2:end write\nfs2:begin write\nXXXXXXXX", kit::read_file(path));

  // Deleted between two calls: created again, the text at its start.
  unlink(path.c_str());
  // The plain O_RDWR open fails on the missing file, which resets the offset to 0 before the file
  // is created.
  ASSERT_EQ(0, upfw_prog_log("update success!\n"));
  EXPECT_EQ("update success!\n", kit::read_file(path));

  // A log that cannot be created fails and the next one starts at 0.
  unlink(path.c_str());
  ASSERT_EQ(0, rmdir((dir_ + "/mnt/nand").c_str()));
  // Both opens fail here, but the offset was already reset before the creating open, so the next
  // log starts at 0.
  EXPECT_EQ(-1, upfw_prog_log("lost\n"));
  ASSERT_EQ(0, mkdir((dir_ + "/mnt/nand").c_str(), 0755));
  ASSERT_EQ(0, upfw_prog_log("0\n"));
  EXPECT_EQ("0\n", kit::read_file(path));
}

namespace {

class AiReleaseTest : public ::testing::Test {
 protected:
  void TearDown() override { kit::remove_tree(dir_); }
  // The trace is cleared after setup, so the counts only see the shell commands and sleeps of the
  // code under test.
  void make(const std::string &options) {
    dir_ = kit::camera(options);
    ASSERT_FALSE(dir_.empty());
    setenv("UPFW_SIM_ROOT", dir_.c_str(), 1);
    ASSERT_EQ(0, plat_init());
    kit::clear_trace(dir_);
  }
  long count_shell(const kit::traffic &t, const std::string &word) {
    long n = 0;
    // Counts traced commands that contain word anywhere, so a prefix such as "ubidetach -d 1"
    // matches the full command.
    for (const std::string &s : t.shell) n += s.find(word) != std::string::npos;
    return n;
  }
  std::string dir_;
};

}  // namespace

// Only /mnt/nand is mounted, so the first pass returns 0 at once. The loop ends without a pause
// and the UBI detach runs once, on the path resolved under dir_.
TEST_F(AiReleaseTest, NoAiMountDetachesWithoutPause) {
  UPFW_SKIP_WITHOUT_SIM();
  make("");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, umount_ai_parts());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("====== mnt_dir:[/mnt/nand] ======= \n"));
  kit::traffic t = kit::count_trace(dir_);
  EXPECT_EQ(0, t.sleeps);
  EXPECT_EQ(1, count_shell(t, "ubidetach -d 1 " + dir_ + "/dev/ubi_ctrl"));
}

// One pass over a mount table: every mount directory naming nand4 or nand5
// counts and pauses; the pass stops as soon as the count passes 15.
TEST_F(AiReleaseTest, PassCountsEveryAiMountUpToTheLimit) {
  UPFW_SKIP_WITHOUT_SIM();
  make("");
  struct row {
    const char *table;
    int count_before, result, count_after;
    long sleeps;
  } rows[] = {
      {"ubi0:rootfs / ubifs rw 0 0\n", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
      {"ubi1:ai /mnt/nand4 ubifs rw 0 0\nubi2:x /mnt/nand5x ubifs rw 0 0\n", 0, 1, 2, 2},
      {"a /mnt/nand4 ubifs rw 0 0\nb /mnt/nand4 ubifs rw 0 0\n", 15, -1, 16, 0},
      {"a /mnt/nand ubifs rw 0 0\nb /tmp/nand44 tmpfs rw 0 0\n", 3, 1, 4, 1},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.table);
    kit::clear_trace(dir_);
    std::string text = w.table;
    FILE *table = fmemopen(&text[0], text.size(), "r");
    // An empty table is read from /dev/null rather than from a zero-length memory stream.
    if (text.empty()) table = fopen("/dev/null", "r");
    ASSERT_NE(nullptr, table);
    int count = w.count_before;
    testing::internal::CaptureStdout();
    EXPECT_EQ(w.result, umount_ai_pass(table, &count));
    // Captured only to keep the mnt_dir lines out of the test output.
    testing::internal::GetCapturedStdout();
    fclose(table);
    EXPECT_EQ(w.count_after, count);
    EXPECT_EQ(w.sleeps, kit::count_trace(dir_).sleeps);
  }
}

// The first pass unmounts and pauses once. The reopened table no longer lists /mnt/nand4, so the
// second pass returns 0 and no kill is needed.
TEST_F(AiReleaseTest, MountReleasedByTheFirstUnmount) {
  UPFW_SKIP_WITHOUT_SIM();
  make("--ai-mount");
  ASSERT_NE(std::string::npos, kit::read_file(dir_ + "/proc/mounts").find("/mnt/nand4"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, umount_ai_parts());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, kit::read_file(dir_ + "/proc/mounts").find("/mnt/nand4"));
  kit::traffic t = kit::count_trace(dir_);
  EXPECT_EQ(1, t.sleeps);
  EXPECT_EQ(1, count_shell(t, "ubidetach -d 1"));
  EXPECT_EQ(0, count_shell(t, "killall"));
}

TEST_F(AiReleaseTest, MountsThatNeverGoAwayGiveUpAfterFifteenPauses) {
  UPFW_SKIP_WITHOUT_SIM();
  make("--ai-mount");
  kit::write_file(dir_ + "/sim/umount_busy", "");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Passes count 1 to 15 with a pause each. The 16th match returns -1 without a pause. The result
  // is logged, then kill_ai_apps adds one more pause and its own detach, and umount_ai_parts
  // returns before its own detach.
  EXPECT_EQ(-17, umount_ai_parts());
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // The log text and the second message are written back to back, with no newline between them.
  EXPECT_EQ("Umount ai part more than 30.Umount ai partition more than 30.", err);
  EXPECT_EQ(kit::record("255\n") + kit::record("Umount ai part more than 30."),
            kit::read_file(dir_ + "/mnt/nand/upfw.log"));
  kit::traffic t = kit::count_trace(dir_);
  // Fifteen pauses between unmount attempts, one more after the kills.
  EXPECT_EQ(16, t.sleeps);
  std::vector<std::string> want = {
      "lsof | grep nand > " + dir_ + "/mnt/nand/lsof.txt",
      "killall -9 lpr;", "killall -9 lpr_tw", "killall -9 lpr_can", "killall -9 lpr_chn",
      "killall -9 face", "killall -9 avserver", "ubidetach -d 1 " + dir_ + "/dev/ubi_ctrl"};
  EXPECT_EQ(want, t.shell);
  EXPECT_TRUE(kit::exists(dir_ + "/mnt/nand/lsof.txt"));
}

TEST_F(AiReleaseTest, UnreadableMountTableChangesNothing) {
  UPFW_SKIP_WITHOUT_SIM();
  make("--ai-mount");
  unlink((dir_ + "/proc/mounts").c_str());
  testing::internal::CaptureStderr();
  // The open fails before any unmount, kill or detach, so no shell command is traced.
  EXPECT_EQ(-17, umount_ai_parts());
  EXPECT_EQ("Open /proc/mounts failed.", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(kit::count_trace(dir_).shell.empty());
}

TEST_F(AiReleaseTest, CacheDropThenSyncOrErrorWithoutSync) {
  UPFW_SKIP_WITHOUT_SIM();
  make("");
  EXPECT_EQ(0, clean_memory());
  std::vector<std::string> want = {"echo 3 > " + dir_ + "/proc/sys/vm/drop_caches", "sync"};
  EXPECT_EQ(want, kit::count_trace(dir_).shell);
  EXPECT_EQ("3\n", kit::read_file(dir_ + "/proc/sys/vm/drop_caches"));

  kit::clear_trace(dir_);
  kit::run("rm -rf " + dir_ + "/proc/sys/vm");
  testing::internal::CaptureStderr();
  // The redirection fails without /proc/sys/vm, so the error returns before sync and only the echo
  // is traced.
  EXPECT_EQ(-1, clean_memory());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("clean memory error!\n"));
  EXPECT_EQ(1u, kit::count_trace(dir_).shell.size());
}
