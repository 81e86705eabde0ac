// The update tool run as a process: the logs of a successful and of a
// failed update, and power cut at every flash change of an update.
#include <gtest/gtest.h>

#include <string>

#include "upgrade/upgrade_test_support.h"

namespace {

constexpr uint32_t KiB = 1024;
// A product code whose AI type code matches an image mask of 0x10, and a
// 512 MiB boot loader (an image for the 1 GiB build must bring its own).
const char *const camera_options = "--eeprom TSV6A2B0C1D2E3F4G5H40J8K9L000MXY --uboot-version 0x2d070301";

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UPFW_SKIP_WITHOUT_SIM();
    if (!kit::have_tool("update")) GTEST_FAIL() << "bin/update not built";
    work_ = kit::temp_dir();
    kit::write_file(work_ + "/ker.bin", kit::payload(20 * KiB + 10, 21));
    kit::write_file(work_ + "/fs.bin", kit::payload(40 * KiB, 22));
    image_ = kit::pack(work_, "update.bin",
                       "--version 45.7.0.81 --date 2024/3/1 --ai-mask 0x10 --ker " + work_ + "/ker.bin --fs " +
                           work_ + "/fs.bin");
    ASSERT_FALSE(image_.empty());
  }
  void TearDown() override { kit::remove_tree(work_); }
  int update(const std::string &cam, std::string *out = nullptr) {
    return kit::run("env UPFW_SIM_ROOT=" + cam + " " + kit::bin("update") + " -u " + image_, out);
  }
  // Bank the boot loader would start, 0 when the camera would not boot.
  int boot_bank(const std::string &cam, std::string *out) {
    int st = kit::run(kit::bin("upfw-simcam") + " boot " + cam + " --image " + image_, out);
    size_t at = out->find("boot: bank ");
    if (st != 0 || at == std::string::npos) return 0;
    return (*out)[at + 11] - '0';
  }
  std::string work_, image_;
};

}  // namespace

TEST_F(ProcessTest, LogsOfASuccessfulAndOfAFailedUpdate) {
  std::string cam = kit::camera(std::string(camera_options) + " --bad fs2:0");
  ASSERT_FALSE(cam.empty());
  std::string out;
  ASSERT_EQ(0, update(cam, &out)) << out;
  EXPECT_EQ("ker2:begin write\nker2:end write\nfs2:begin write\nfs2:end write\nupdate success!\n0\n",
            kit::read_file(cam + "/mnt/nand/upfw_prog.log"));
  EXPECT_EQ(kit::record("0\n") + kit::record("0\n"), kit::read_file(cam + "/mnt/nand/upfw.log"));
  EXPECT_NE(std::string::npos, out.find("Bad block at 0, 1 block(s) from 0 will be skipped\n"));
  EXPECT_EQ(2, boot_bank(cam, &out)) << out;
  kit::remove_tree(cam);

  // The file system's device reports an unknown geometry: 0x804 | 0x400,
  // found by the fit test before anything is erased or written.
  cam = kit::camera(camera_options);
  ASSERT_FALSE(cam.empty());
  kit::write_file(cam + "/sys/class/mtd/mtd6/oobsize", "224");
  EXPECT_EQ(4, update(cam, &out)) << out;
  EXPECT_EQ("ErrCode(0x00000c04) \n3076\n",
            kit::read_file(cam + "/mnt/nand/upfw_prog.log"));
  EXPECT_EQ(kit::record("3076\n") + kit::record("3076\n"), kit::read_file(cam + "/mnt/nand/upfw.log"));
  EXPECT_EQ(1, boot_bank(cam, &out)) << out;
  kit::remove_tree(cam);
}

// Power is cut at the 0th, 1st, 2nd ... flash change of an update of kernel
// and file system until an update completes: after every cut the camera
// starts a bank whose kernel and file system match their records, the old
// bank until the boot settings are switched and the new one from then on.
TEST_F(ProcessTest, PowerCutAtEveryFlashChangeLeavesABootableCamera) {
  const std::string tmpl = kit::camera(camera_options);
  ASSERT_FALSE(tmpl.empty());
  int tried = 0, booted = 0, first_new = -1;
  bool completed = false;
  for (int cut = 0; cut < 2000 && !completed; cut++) {
    const std::string cam = work_ + "/cam";
    kit::run("rm -rf " + cam + " && cp -a " + tmpl + " " + cam);
    kit::write_file(cam + "/sim/power_cut_after", std::to_string(cut) + "\n");
    std::string out;
    const int st = update(cam, &out);
    const std::string left = kit::read_file(cam + "/sim/power_cut_after");
    completed = left.rfind("-1", 0) != 0;
    if (completed) {
      EXPECT_EQ(0, st) << out;
    } else {
      tried++;
      EXPECT_EQ(128 + 9, st) << "cut " << cut << ": " << out;
    }
    std::string boot;
    const int bank = boot_bank(cam, &boot);
    EXPECT_NE(0, bank) << "cut " << cut << ":\n" << boot;
    if (bank != 0 && !completed) booted++;
    if (bank == 2 && first_new < 0) first_new = cut;
    // Once the new bank is named it stays named.
    if (first_new >= 0) {
      EXPECT_EQ(2, bank) << "cut " << cut;
    }
  }
  kit::remove_tree(tmpl);
  EXPECT_TRUE(completed);
  EXPECT_GT(tried, 50);
  printf("[ power cut ] %d cut points tried, %d booted (old bank up to cut %d, new bank from then on)\n", tried,
         booted, first_new - 1);
}
