// Rollback protection across the bank switch, the boot loader's fallback
// and the confirmation, on sim cameras with a stored key: the floor rises
// only when the new bank is confirmed (or at the switch without boot
// counting), a fallback leaves it where it was, and a power cut at any
// flash write of the switch or the confirmation leaves the old floor or the
// new one together with the boot settings that go with it.
#include <gtest/gtest.h>

#include <string>

#include "upgrade/upgrade_test_support.h"

namespace {

constexpr int BELOW_FLOOR_EXIT = 256 - 24;

class SecurityFloor : public kit::BankedCameras {
 protected:
  void SetUp() override {
    kit::BankedCameras::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(0, kit::run("cd " + work_ + " && " + kit::bin("upfw-pack") + " keygen k"));
    old_ = pack("old.bin", 1);
    new_ = pack("new.bin", 2);
    ASSERT_FALSE(old_.empty() || new_.empty());
  }
  std::string pack(const std::string &name, int sv) {
    return pack_banked(name, "--sign " + work_ + "/k.key --security-version " + std::to_string(sv));
  }
  // A camera trusting k.pub with the floor at 1.
  std::string camera(const std::string &options) {
    std::string c = kit::BankedCameras::camera("--key " + work_ + "/k.pub " + options);
    if (!c.empty()) {
      EXPECT_EQ(0, kit::run(kit::bin("upfw-env-setvar") + " " + c + " security_floor 1"));
    }
    return c;
  }
  int power_on(const std::string &cam, std::string *out) { return kit::power_on(cam, new_, out); }
  bool switched(const std::string &cam) { return env(cam, "bootcmd").find(" ker2 ") != std::string::npos; }

  std::string old_, new_;
};

}  // namespace

// Boot counting on: update to security version 2; the new bank fails to
// start, the boot loader falls back: the floor did not rise and the old
// image installs. Update again and confirm: the floor rose and the old
// image is refused. Boot counting off: the floor rises at the switch.
TEST_F(SecurityFloor, RisesOnlyWithAConfirmedBank) {
  std::string out;
  const std::string cam = camera("--bootlimit 2");
  ASSERT_FALSE(cam.empty());
  ASSERT_EQ(0, update(cam, "-u " + new_, &out)) << out;
  EXPECT_EQ("1", env(cam, "security_floor"));
  EXPECT_EQ("2", env(cam, "security_pending"));
  kit::write_file(cam + "/sim/failing_banks", "2\n");
  ASSERT_EQ(1, power_on(cam, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("Boot counting: bank 2 failed to start")) << out;
  EXPECT_EQ("1", env(cam, "security_floor"));
  EXPECT_EQ("0", env(cam, "security_pending"));
  kit::run("rm -f " + cam + "/sim/failing_banks");
  ASSERT_EQ(0, update(cam, "--check " + old_, &out)) << out;
  ASSERT_EQ(0, update(cam, "-u " + old_, &out)) << out;
  EXPECT_EQ("0", env(cam, "security_pending"));  // version 1 raises nothing: nothing pending

  // The old image (security version 1) went into bank 2 and starts: the
  // floor stays 1. Then version 2 is installed into bank 1 and confirmed.
  ASSERT_EQ(2, power_on(cam, &out)) << out;
  EXPECT_EQ("1", env(cam, "security_floor"));
  ASSERT_EQ(0, update(cam, "-u " + new_, &out)) << out;
  EXPECT_EQ("2", env(cam, "security_pending"));
  EXPECT_EQ(0, update(cam, "-u " + old_, &out)) << "an image at the old floor installs until the confirmation";
  ASSERT_EQ(0, update(cam, "-u " + new_, &out)) << out;
  ASSERT_EQ(1, power_on(cam, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("Boot counting: bank 1 confirmed")) << out;
  EXPECT_EQ("2", env(cam, "security_floor"));
  EXPECT_EQ("0", env(cam, "security_pending"));
  EXPECT_EQ(BELOW_FLOOR_EXIT, update(cam, "-u " + old_, &out)) << out;
  EXPECT_EQ(0, update(cam, "-u " + new_, &out)) << out;

  const std::string off = camera("");
  ASSERT_FALSE(off.empty());
  ASSERT_EQ(0, update(off, "-u " + new_, &out)) << out;
  EXPECT_EQ("2", env(off, "security_floor"));
  EXPECT_EQ("(none)", env(off, "security_pending"));
  EXPECT_EQ(BELOW_FLOOR_EXIT, update(off, "-u " + old_, &out)) << out;
  // -S back to the old bank boots it, but does not lower the floor.
  ASSERT_EQ(0, update(off, "-S 1", &out)) << out;
  EXPECT_EQ("2", env(off, "security_floor"));
}

// A power cut at every flash write from just before the bank switch
// through the boot loader's counts and the confirmation (or the fallback
// record): right after the cut the floor is 1 or 2 and nothing else, and it
// goes with the boot settings of the same write-back; the camera then boots
// an intact bank; a failing bank never raises the floor.
TEST_F(SecurityFloor, PowerCutAtEveryWriteOfSwitchAndConfirmation) {
  int cut_points = 0;
  for (const char *counting : {"--bootlimit 2", ""}) {
    const std::string tmpl = camera(counting);
    ASSERT_FALSE(tmpl.empty());
    const bool trial = counting[0] != '\0';
    // Flash changes of the whole update, to start the cuts near its end.
    const std::string probe = work_ + "/probe";
    kit::run("rm -rf " + probe + " && cp -a " + tmpl + " " + probe);
    kit::write_file(probe + "/sim/power_cut_after", "100000\n");
    ASSERT_EQ(0, update(probe, "-u " + new_));
    const long update_ops = 100000 - std::stol(kit::read_file(probe + "/sim/power_cut_after"));
    kit::remove_tree(probe);
    ASSERT_GT(update_ops, 12);
    const std::string updated = work_ + "/updated";
    kit::run("rm -rf " + updated + " && cp -a " + tmpl + " " + updated);
    ASSERT_EQ(0, update(updated, "-u " + new_));

    for (int failing = 0; failing < (trial ? 2 : 1); failing++) {
      bool completed = false;
      for (long cut = update_ops - 6; cut < update_ops + 100 && !completed; cut++) {
        SCOPED_TRACE(std::string(trial ? "counting, " : "no counting, ") + (failing ? "failing bank, cut " : "cut ") +
                     std::to_string(cut));
        const std::string cam = work_ + "/cam";
        const bool in_update = cut < update_ops;
        kit::run("rm -rf " + cam + " && cp -a " + (in_update ? tmpl : updated) + " " + cam);
        if (failing) kit::write_file(cam + "/sim/failing_banks", "2\n");
        kit::write_file(cam + "/sim/power_cut_after", std::to_string(in_update ? cut : cut - update_ops) + "\n");
        std::string out;
        if (!in_update || update(cam, "-u " + new_, &out) == 0) power_on(cam, &out);
        completed = kit::read_file(cam + "/sim/power_cut_after").rfind("-1", 0) != 0;
        if (!completed) cut_points++;
        unlink((cam + "/sim/power_cut_after").c_str());
        // Right after the cut: the old or the new value, with its settings.
        const std::string floor = env(cam, "security_floor"), pending = env(cam, "security_pending");
        EXPECT_TRUE(floor == "1" || floor == "2") << floor;
        if (!trial) {
          EXPECT_EQ(switched(cam), floor == "2");
        } else if (env(cam, "upgrade_available") == "1") {
          EXPECT_EQ("1", floor);  // nothing confirmed while a bank is on trial
          EXPECT_EQ(switched(cam), pending == "2");
        }
        const int bank = power_on(cam, &out);
        EXPECT_NE(0, bank) << out;
        EXPECT_NE(std::string::npos, out.find("matches")) << out;
        const std::string settled = env(cam, "security_floor");
        if (failing) {
          EXPECT_EQ(1, bank) << out;
          EXPECT_EQ("1", settled);
        } else {
          EXPECT_EQ(bank == 2 ? "2" : "1", settled) << out;
        }
        kit::remove_tree(cam);
      }
      EXPECT_TRUE(completed);
    }
  }
  printf("[ power cut ] %d cut points across switch, confirmation and fallback record\n", cut_points);
}
