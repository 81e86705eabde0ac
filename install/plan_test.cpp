// The install plan against an image that changes under it and partitions
// that cannot be asked: what reaches the flash is what was verified, a
// half-written bank is never switched to, and the fit test does not pass
// blind.
#include <gtest/gtest.h>

#include <string>

#include "compat/precheck.h"
#include "install/install_plan.h"
#include "common/result_codes.h"
#include "upgrade/upgrade_test_support.h"

namespace {

constexpr size_t KiB = 1024;

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UPFW_SKIP_WITHOUT_SIM();
    if (!kit::have_tool("update")) GTEST_FAIL() << "bin/update not built";
  }
  void TearDown() override {
    hs_env_close();
    kit::remove_tree(dir_);
  }
  // A camera (trusting a.pub when `keys`) and an image with a boot loader,
  // kernel, file system and AI payload.
  bool make(bool keys, const std::string &fs_version = "45.7.0.81") {
    if (!dir_.empty()) kit::remove_tree(dir_);
    dir_ = kit::temp_dir();
    if (kit::run("cd " + dir_ + " && " + kit::bin("upfw-pack") + " keygen a") != 0) return false;
    kit::write_file(dir_ + "/bld.bin", kit::payload(100 * KiB, 1));
    kit::write_file(dir_ + "/ker.bin", kit::payload(300 * KiB, 2));
    kit::write_file(dir_ + "/fs.bin", kit::payload(700 * KiB, 3));
    kit::write_file(dir_ + "/ai.bin", kit::payload(50 * KiB, 4));
    cam_ = dir_ + "/cam";
    std::vector<std::string> options;
    if (keys) options = {"--key", dir_ + "/a.pub"};
    if (ts::create_camera(cam_, options).status != 0) return false;
    image_ = kit::pack(dir_, "fw.bin",
                       "--version " + fs_version + " --bld-version 45.7.5.2 --ai-mask 0x10 --bld " + dir_ +
                           "/bld.bin --ker " + dir_ + "/ker.bin --fs " + dir_ + "/fs.bin --ai " + dir_ + "/ai.bin" +
                           (keys ? " --sign " + dir_ + "/a.key" : ""));
    if (!image_.empty()) kit::write_file(dir_ + "/packed.bin", kit::read_file(image_));
    return !image_.empty();
  }
  uint32_t payload_offset(int slot) {
    const std::string s = kit::read_file(image_);
    const size_t at = slot * 80u;
    return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
  }
  // Puts a script in front of the camera's flash_erase that, at the first
  // erase, overwrites 16 bytes of the image file at `at`.
  void rewrite_at_first_erase(uint32_t at) {
    const std::string sbin = cam_ + "/usr/sbin";
    ASSERT_EQ(kit::run("mkdir -p " + sbin + "/real && mv " + sbin + "/flash_erase " + sbin + "/real/"), 0);
    std::string dd;
    ASSERT_EQ(kit::run("command -v dd", &dd), 0);
    dd.erase(dd.find_last_not_of("\n") + 1);
    kit::replace_program(sbin + "/flash_erase",
                         "#!/bin/sh\n"
                         "if [ ! -e " + dir_ + "/rewritten ]; then\n"
                         "  : > " + dir_ + "/rewritten\n"
                         "  printf 'EVIL-EVIL-EVIL!!' | " + dd + " of=" + image_ + " bs=1 seek=" + std::to_string(at) +
                             " conv=notrunc 2>/dev/null\n"
                         "fi\n"
                         "exec " + sbin + "/real/flash_erase \"$@\"\n");
  }
  int update(const std::string &args, std::string *out = nullptr) {
    return kit::run("env UPFW_SIM_ROOT=" + cam_ + " " + kit::bin("update") + " " + args, out);
  }
  int booted_bank() {
    std::string out;
    // The image as packed: the boot check knows its payloads.
    kit::run(kit::bin("upfw-simcam") + " boot " + cam_ + " --image " + dir_ + "/packed.bin", &out);
    const size_t at = out.find("boot: bank ");
    if (at == std::string::npos) ADD_FAILURE() << out;
    return at == std::string::npos ? 0 : out[at + 11] - '0';
  }
  std::string dir_, cam_, image_;
};

}  // namespace

// A payload rewritten in the image file at the first erase: in-place
// partitions get only the verified bytes (their copies were taken and
// checked before any erase), a banked payload fails its bank before the
// switch, the bank is marked incomplete, -S to it is refused, and the old
// bank boots.
TEST_F(PlanTest, PayloadRewrittenAtTheFirstErase) {
  struct row {
    const char *what;
    int slot;
    bool keys;
    int status;  // exit status
  } rows[] = {
      {"boot loader, signed", UPFW_BLD, true, 0},
      {"AI partition, unsigned", UPFW_AI, false, 0},
      {"kernel, signed", UPFW_KER, true, (NAND_DIGEST_MISMATCH | RUN_WRITE_FAILED | RUN_SLOT_KERNEL) & 0xFF},
      {"file system, unsigned", UPFW_FS, false, NAND_CRC_MISMATCH},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    ASSERT_TRUE(make(w.keys));
    rewrite_at_first_erase(payload_offset(w.slot) + 4096);
    std::string out;
    EXPECT_EQ(update("-a -u " + image_, &out), w.status) << out;
    EXPECT_EQ(access((dir_ + "/rewritten").c_str(), F_OK), 0);
    const std::string bld = kit::read_file(dir_ + "/bld.bin"), ai = kit::read_file(dir_ + "/ai.bin");
    EXPECT_EQ(kit::read_file(cam_ + "/dev/mtd0").substr(0, bld.size()), bld);
    if (w.status == 0) {
      EXPECT_EQ(kit::read_file(cam_ + "/dev/mtd10").substr(0, ai.size()), ai);
      EXPECT_EQ(booted_bank(), 2);
      continue;
    }
    EXPECT_EQ(booted_bank(), 1);
    EXPECT_NE(update("-S 2", &out), 0);
    EXPECT_NE(out.find("Bank 2 is incomplete"), std::string::npos) << out;
    EXPECT_EQ(booted_bank(), 1);
  }
}

TEST_F(PlanTest, MarkIsClearedByTheNextGoodUpdateOfTheBank) {
  ASSERT_TRUE(make(false));
  rewrite_at_first_erase(payload_offset(UPFW_FS) + 4096);
  std::string out;
  ASSERT_NE(update("-a -u " + image_, &out), 0) << out;
  ASSERT_NE(update("-S 2", &out), 0);
  // The same camera, its own flash_erase back, and a good image.
  ASSERT_EQ(kit::run("mv -f " + cam_ + "/usr/sbin/real/flash_erase " + cam_ + "/usr/sbin/flash_erase"), 0);
  const std::string good = kit::pack(dir_, "good.bin",
                                     "--version 45.7.0.81 --bld-version 45.7.5.2 --ai-mask 0x10 --bld " + dir_ +
                                         "/bld.bin --ker " + dir_ + "/ker.bin --fs " + dir_ + "/fs.bin");
  ASSERT_EQ(update("-a -u " + good, &out), 0) << out;
  EXPECT_EQ(booted_bank(), 2);
  std::string env;
  kit::run(kit::bin("upfw-simcam") + " env " + cam_, &env);
  EXPECT_EQ(env.find("upfw_incomplete"), std::string::npos) << env;
}

// The gate judges the header the plan read (and, with keys, verified): the
// file changed after that pass does not change the verdict either way.
TEST_F(PlanTest, GateUsesTheHeaderThePlanRead) {
  ASSERT_TRUE(make(true));
  const std::string good = kit::read_file(image_);
  ASSERT_TRUE(make(true, "45.7.0.70"));  // older than the gate takes
  const std::string old = kit::read_file(image_);
  ASSERT_TRUE(kit::use_camera(cam_));
  plat_set_literal_path(image_.c_str());
  char msg[UPFW_MSG_SIZE] = {};
  install_plan plan{};

  kit::write_file(image_, good.substr(0, 2048) + old.substr(2048));
  plan_read_image(image_.c_str(), &plan);  // a header that is not the signed one
  EXPECT_NE(plan_trust_gate(plan, msg), 0);
  plan_release(&plan);

  kit::write_file(image_, old);
  plan_read_image(image_.c_str(), &plan);
  EXPECT_EQ(plan_trust_gate(plan, msg), 0);
  kit::write_file(image_, good);  // swapped after the signature check
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int gate = plan_compat_gate(plan, msg, false);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(gate, GATE_TOO_OLD) << msg;
  plan_release(&plan);
}

// A partition whose device is missing or whose geometry cannot be read
// fails the update with the writer's code and message before any erase.
TEST_F(PlanTest, FitTestDoesNotPassBlind) {
  struct row {
    const char *what;
    const char *fault;   // line of DIR/sim/faults, or ""
    const char *remove;  // device node removed, or ""
    int status;
    const char *message;
  } rows[] = {
      {"geometry of ker2", "getinfo /dev/mtd4 *\n", "", (NAND_GEOMETRY_FAILED | RUN_WRITE_FAILED | RUN_SLOT_KERNEL) & 0xFF,
       "MEMGETINFO: "},
      {"no fs2 device", "", "/dev/mtd6", (NAND_OPEN_FAILED | RUN_WRITE_FAILED | RUN_SLOT_FILESYS) & 0xFF,
       "open flash: No such file or directory"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    ASSERT_TRUE(make(false));
    if (*w.fault) kit::write_file(cam_ + "/sim/faults", w.fault);
    if (*w.remove) {
      ASSERT_EQ(unlink((cam_ + w.remove).c_str()), 0);
    }
    const std::string uboot = kit::read_file(cam_ + "/dev/mtd0");
    ts::clear_trace(cam_);
    std::string out;
    EXPECT_EQ(update("-a -u " + image_, &out), w.status) << out;
    EXPECT_NE(out.find(w.message), std::string::npos) << out;
    // The environment may be written (the gate stores the product code);
    // no partition of the image is erased.
    for (const char *dev : {"/dev/mtd0 ", "/dev/mtd3 ", "/dev/mtd4 ", "/dev/mtd5 ", "/dev/mtd6 ", "/dev/mtd10 "})
      EXPECT_EQ(ts::trace_count(cam_, std::string("erase ") + dev), 0) << dev;
    EXPECT_EQ(kit::read_file(cam_ + "/dev/mtd0"), uboot);
  }
}

// --check of an image that does not exist says so and claims no CRC-32.
TEST_F(PlanTest, CheckOfAMissingImage) {
  ASSERT_TRUE(make(false));
  const std::string missing = dir_ + "/nosuch.bin";
  ts::run_result r = ts::run_program({kit::bin("update"), "--check", missing}, {"UPFW_SIM_ROOT=" + cam_});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("image: cannot open " + missing + ": No such file or directory\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("CRC-32"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("compatibility"), std::string::npos) << r.out;
}
