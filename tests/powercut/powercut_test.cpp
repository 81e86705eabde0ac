// Power cuts over a whole camera update on the 1 GiB and the 512 MiB sim
// camera, every STRIDE-th flash change: after every cut the camera either
// boots an intact bank or the cut fell inside the boot-loader window, and
// that window (and a torn AI partition) only comes from cuts in the
// partitions that the update rewrites in place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/powercut/powercut_sweep.h"

namespace {

// Every 10th cut point: under the sanitizers both cameras take about 35 s of
// processor time (some 20 s on two idle cores), and the boot-loader window
// (68 flash changes) and the AI write (about 100) are each sampled several
// times.
constexpr int STRIDE = 10;

// One sweep: the camera, and whether the image comes from a pipe
// (`update -a -u -`, read and written in one pass) instead of a file.
struct sweep_case {
  powercut::camera camera;
  bool stream;
  int stride;
};

// The file on both cameras; the stream on the 1 GiB camera, every
// STREAM_STRIDE-th cut point (an odd stride, so that it meets other points
// of the same writes than the file's sweep).
constexpr int STREAM_STRIDE = 11;

std::vector<sweep_case> sweep_cases() {
  std::vector<sweep_case> v;
  for (const powercut::camera &c : powercut::cameras()) v.push_back({c, false, STRIDE});
  v.push_back({powercut::cameras()[0], true, STREAM_STRIDE});
  return v;
}

class PowercutSweep : public ::testing::TestWithParam<sweep_case> {};

std::string name_of(const ::testing::TestParamInfo<sweep_case> &p) {
  return std::string(p.param.camera.name[0] == '1' ? "OneGiB" : "HalfGiB") + (p.param.stream ? "FromAPipe" : "");
}

[[maybe_unused]] void PrintTo(const sweep_case &c, std::ostream *os) {
  *os << c.camera.title << (c.stream ? ", from a pipe" : "");
}

}  // namespace

TEST_P(PowercutSweep, EveryCutBootsAnIntactBankOrLiesInTheBootLoaderWindow) {
  if (!UPFW_TEST_HAVE_SIM) GTEST_SKIP() << "no sim in this build";
  const powercut::camera &c = GetParam().camera;
  powercut::options o;
  o.stride = GetParam().stride;
  o.stream = GetParam().stream;
  o.bin = UPFW_BIN_DIR;
  o.work = powercut::default_work() + "/upfw-powercut-test." + std::to_string(getpid()) + "." + c.name +
           (o.stream ? ".pipe" : "");
  powercut::sweep s;
  std::string why;
  ASSERT_EQ(0, powercut::run(o, c, &s, &why)) << why;
  powercut::print_report(o, c, s);

  // Without a cut the update succeeds and everything is new.
  EXPECT_EQ(0, s.complete_status);
  EXPECT_EQ(SIMCAM_BOOTABLE, s.complete_boot.status);
  EXPECT_EQ(2, s.complete_boot.bank);
  EXPECT_EQ(SIMCAM_LOADER_NEW, s.complete_boot.loader);
  EXPECT_EQ(SIMCAM_AI_NEW, s.complete_boot.ai);
  const int strided = (s.flash_changes + o.stride - 1) / o.stride;
  ASSERT_EQ(static_cast<size_t>(strided + ((s.flash_changes - 1) % o.stride != 0)), s.cuts.size());
  EXPECT_EQ(s.flash_changes - 1, s.cuts.back().cut);
  EXPECT_GT(s.flash_changes, 500);

  int first_new = -1;
  for (const powercut::cut_result &r : s.cuts) {
    SCOPED_TRACE("cut " + std::to_string(r.cut) + " in " + r.cut_op + " " + r.cut_dev);
    EXPECT_TRUE(r.cut_happened);
    EXPECT_EQ(128 + 9, r.update_status);
    const bool window = r.boot.loader == SIMCAM_LOADER_NONE;
    EXPECT_TRUE(window || r.boot.status == SIMCAM_BOOTABLE) << "not bootable outside the boot-loader window";
    // The window is only where the boot loader itself is being rewritten.
    if (window) {
      EXPECT_STREQ(powercut::boot_loader_dev(), r.cut_dev);
    }
    // The AI partition is torn only by a cut in its own rewrite.
    if (r.boot.ai == SIMCAM_AI_TORN) {
      EXPECT_STREQ(powercut::ai_dev(), r.cut_dev);
    }
    EXPECT_NE(SIMCAM_AI_UNKNOWN, r.boot.ai);
    // Once the boot settings name the new bank they keep naming it.
    if (r.boot.status == SIMCAM_BOOTABLE && r.boot.bank == 2 && first_new < 0) first_new = r.cut;
    if (first_new >= 0 && !window) {
      EXPECT_EQ(2, r.boot.bank);
    }
  }
  EXPECT_GT(s.window(), 0) << "the boot loader changes, so some cuts must leave none whole";
  EXPECT_GT(s.ai(SIMCAM_AI_TORN), 0);
  EXPECT_GT(s.on_bank(1), 0);
  EXPECT_GT(s.on_bank(2), 0);
}

INSTANTIATE_TEST_SUITE_P(Cameras, PowercutSweep, ::testing::ValuesIn(sweep_cases()), name_of);

// Commands that write the environment on a camera whose copy not in use
// cannot be written: each fails, leaves the copy in use as it was, and no
// cut at any of its flash changes leaves the camera without a valid copy.
TEST(PowercutEnvSweep, FailingFirstCopyNeverCostsTheCopyInUse) {
  if (!UPFW_TEST_HAVE_SIM) GTEST_SKIP() << "no sim in this build";
  powercut::options o;
  o.stride = STRIDE;
  o.bin = UPFW_BIN_DIR;
  o.work = powercut::default_work() + "/upfw-powercut-env-test." + std::to_string(getpid());
  powercut::env_sweep s;
  std::string why;
  ASSERT_EQ(0, powercut::run_env(o, &s, &why)) << why;
  powercut::print_env_report(o, s);
  ASSERT_EQ(4u, s.cases.size());
  for (const powercut::env_case &c : s.cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(0, c.complete.status);  // 255 for the options, the run's code for the update
    EXPECT_TRUE(c.complete.in_use_untouched);
    EXPECT_EQ(c.in_use, c.complete.in_use_after);
    EXPECT_EQ(SIMCAM_BOOTABLE, c.complete.boot.status);
    EXPECT_EQ(1, c.complete.boot.bank);
    EXPECT_FALSE(c.cuts.empty());
    for (const powercut::env_cut &r : c.cuts) {
      SCOPED_TRACE("cut " + std::to_string(r.cut));
      EXPECT_TRUE(r.cut_happened);
      EXPECT_TRUE(r.in_use_untouched);
      EXPECT_EQ(c.in_use, r.in_use_after);
      EXPECT_FALSE(r.boot.env_default);
      // Only an update's cut in its boot-loader rewrite leaves no whole boot loader.
      if (r.boot.loader != SIMCAM_LOADER_NONE || !c.writes_boot_loader) {
        EXPECT_EQ(SIMCAM_BOOTABLE, r.boot.status);
      }
    }
    // The last cut falls in the environment write-back itself.
    EXPECT_EQ(SIMCAM_BOOTABLE, c.cuts.back().boot.status);
    EXPECT_EQ(0, c.faults());
  }
}
