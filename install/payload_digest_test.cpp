// The bytes installed are the bytes verified: a signed image checked, then
// changed before the run reads it. The run fails before the bank switch,
// the camera boots its old bank, and the boot loader only ever gets the
// verified bytes.
#include <gtest/gtest.h>

#include <string>

#include "install/install_plan.h"
#include "common/result_codes.h"
#include "upgrade/upgrade_test_support.h"

namespace {

class AfterCheck : public ::testing::Test {
 protected:
  void TearDown() override {
    plan_release(&plan_);
    hs_env_close();
    kit::remove_tree(dir_);
  }
  // A camera trusting a.pub and a signed image with a boot loader, kernel
  // and file system; checked as `update -u` checks it.
  bool make(const std::string &ai_mask = "0x10") {
    dir_ = kit::temp_dir();
    if (kit::run("cd " + dir_ + " && " + kit::bin("upfw-pack") + " keygen a") != 0) return false;
    kit::write_file(dir_ + "/bld.bin", kit::payload(100 * 1024, 1));
    kit::write_file(dir_ + "/ker.bin", kit::payload(300 * 1024, 2));
    kit::write_file(dir_ + "/fs.bin", kit::payload(700 * 1024, 3));
    cam_ = dir_ + "/cam";
    if (ts::create_camera(cam_, {"--key", dir_ + "/a.pub"}).status != 0) return false;
    image_ = kit::pack(dir_, "fw.bin",
                       "--version 45.7.0.81 --bld-version 45.7.5.2 --ai-mask " + ai_mask + " --bld " + dir_ + "/bld.bin --ker " +
                           dir_ + "/ker.bin --fs " + dir_ + "/fs.bin --sign " + dir_ + "/a.key");
    if (image_.empty() || !kit::use_camera(cam_)) return false;
    plat_set_literal_path(image_.c_str());
    // The plan's pass is the signature check of `update -u`.
    plan_read_image(image_.c_str(), &plan_);
    if (plan_.keys.count != 1 || plan_trust_gate(plan_, msg_) != 0) return false;
    kit::clear_trace(cam_);
    return true;
  }
  void change_byte(size_t at) {
    std::string s = kit::read_file(image_);
    s[at] = static_cast<char>(s[at] ^ 1);
    kit::write_file(image_, s);
  }
  uint32_t payload_offset(int slot) {
    const std::string s = kit::read_file(image_);
    const size_t at = slot * 80u;
    return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
  }
  int run() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = UPFW_run_update(&plan_);
    testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return r;
  }
  bool boots_old_bank() {
    std::string out;
    const int st = kit::run(kit::bin("upfw-simcam") + " boot " + cam_ + " --image " + image_, &out);
    EXPECT_EQ(st, 0) << out;
    return out.find("ker1") != std::string::npos && out.find("ker2") == std::string::npos;
  }
  std::string dir_, cam_, image_, err_;
  install_plan plan_{};
  char msg_[UPFW_MSG_SIZE] = {};
};

}  // namespace

TEST_F(AfterCheck, ChangedPayloadOrHeaderFailsBeforeTheBankSwitch) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *what;
    int slot;        // payload changed, or -1: the header's kernel version
    int result;
    const char *message;
  } rows[] = {
      {"kernel byte", UPFW_KER, NAND_DIGEST_MISMATCH | RUN_WRITE_FAILED | RUN_SLOT_KERNEL,
       "Payload ker changed since the signature check: not the signed bytes!\n"},
      {"file-system byte", UPFW_FS, NAND_DIGEST_MISMATCH | RUN_WRITE_FAILED | RUN_SLOT_FILESYS,
       "Payload fs changed since the signature check: not the signed bytes!\n"},
      {"boot-loader byte", UPFW_BLD, NAND_DIGEST_MISMATCH | RUN_WRITE_FAILED | RUN_SLOT_BOOT_LOADER,
       "Payload bld changed since the signature check: not the signed bytes!\n"},
      // The header is not read again: the plan's verified header is
      // the one installed from.
      {"header version", -1, RUN_OK, ""},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    ASSERT_TRUE(make());
    const std::string uboot = kit::read_file(cam_ + "/dev/mtd0");
    change_byte(w.slot >= 0 ? payload_offset(w.slot) + 1000 : UPFW_KER * 80 + 8);
    EXPECT_EQ(run(), w.result);
    EXPECT_NE(err_.find(w.message), std::string::npos) << err_;
    if (w.slot < 0) {
      EXPECT_NE(kit::read_file(cam_ + "/dev/mtd0"), uboot);
      TearDown();
      continue;
    }
    if (w.slot == UPFW_BLD) {
      // Nothing erased or written; the boot loader is untouched.
      EXPECT_EQ(kit::read_file(cam_ + "/dev/mtd0"), uboot);
      EXPECT_EQ(kit::count_trace(cam_).erases.size(), 0u);
    } else {
      // The boot loader, installed first, holds the verified bytes.
      const std::string bld = kit::read_file(dir_ + "/bld.bin");
      EXPECT_EQ(kit::read_file(cam_ + "/dev/mtd0").substr(0, bld.size()), bld);
    }
    EXPECT_TRUE(boots_old_bank());
    TearDown();
  }
}

// An AI mask without the camera's AI type selects the AI partition to be
// erased with no payload: no digest in the block and no byte read, which
// is what was signed.
TEST_F(AfterCheck, PartitionErasedWithoutPayloadInstalls) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make("0"));
  EXPECT_EQ(run(), RUN_OK) << err_;
  std::string out;
  EXPECT_EQ(kit::run(kit::bin("upfw-simcam") + " boot " + cam_ + " --image " + image_, &out), 0) << out;
  EXPECT_NE(out.find("boot: bank 2"), std::string::npos) << out;
  EXPECT_EQ(kit::count_trace(cam_).erases.count("/dev/mtd10"), 1u);
}
