/*
 * Drives the compatibility gate over simulated cameras, with images built from a small layout:
 * file-system version and date, boot-loader date and AI mask. A table of cases sets environment
 * records, files and product-code characters on top of a default camera. Each case checks the
 * return code, the message buffer, the perror report and that flash is unchanged, and that judging
 * the separately read header gives identical results and console output. Further tests cover the
 * console lines of a passing run, images that cannot be opened or are short, the result log
 * written by the update tool, and an environment that cannot be loaded.
 */
#include "compat/precheck.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "compat/compat_test_support.h"

using namespace compat_fixture;

namespace {

// Packs a four-part version one byte each, line highest: ver(45, 7, 0, 80) is 0x2D070050. A
// variant of 255 does not lift 7.x.x.76 over the .77 baseline.
constexpr uint32_t ver(unsigned line, unsigned major, unsigned variant, unsigned build) {
  return line << 24 | major << 16 | variant << 8 | build;
}
// Packs a date as the year in the upper 16 bits, then month and day: day(2021, 4, 22) is
// 0x07E50416, the gate's last refused 1 GiB boot-loader date.
constexpr uint32_t day(unsigned y, unsigned m, unsigned d) { return y << 16 | m << 8 | d; }

// The installed firmware of the sim camera: 45.7.0.80 of 2024/01/15, and
// the 1 GiB boot loader (variant 5).
constexpr uint32_t INSTALLED_FS = ver(45, 7, 0, 80);
constexpr uint32_t INSTALLED_DATE = day(2024, 1, 15);
constexpr uint32_t BLD_1G = ver(45, 7, 5, 1);

// An image that every rule lets through on the default camera.
constexpr image_layout GOOD = {ver(45, 8, 0, 2), INSTALLED_DATE, INSTALLED_DATE, 0x10};

// Keeps GOOD's boot-loader date and AI mask 0x10 and replaces the file-system version and date.
// The date defaults to the installed one, so the downgrade rule passes.
image_layout with_version(uint32_t v, uint32_t date = INSTALLED_DATE) {
  image_layout s = GOOD;
  s.fs_version = v;
  s.fs_date = date;
  return s;
}

// Varies only the boot-loader date, which the gate reads only in its 1 GiB boot-loader rule.
image_layout with_bld_date(uint32_t bld_date) {
  image_layout s = GOOD;
  s.bld_date = bld_date;
  return s;
}

using pairs = std::vector<std::pair<std::string, std::string>>;

// Command lines for /proc/cmdline: one boots from NFS and names neither bank, the other has fs2 as
// root. Both make the downgrade rule compare against fs2, whereas the default camera compares
// against fs1.
const std::string NFS_CMDLINE = "mem=256M console=ttyAMA0,115200 root=/dev/nfs nfsroot=10.0.0.1:/srv/cam\n";
const std::string FS2_CMDLINE =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc\n";

struct gate_case {
  const char *what;
  image_layout image;
  pairs env;    // variables set on top of the default camera
  pairs files;  // files put into the camera
  // 0 passes, -15 is a wrong product line, -16 is too old, and -1 is an unreadable image, chipinfo
  // or AI mismatch.
  int rc;
  const char *msg;  // the message buffer afterwards; nullptr: untouched
};

// Applies a case to a fresh camera (installed firmware as above, the
// neutral AI-capable product code stored).
void prepare(const camera &cam, const pairs &env, const pairs &files) {
  // An ASSERT here only returns from prepare, so callers test HasFatalFailure before going on. The
  // records are checked first, so a changed default camera fails here rather than shifting every
  // case.
  part_info fs1 = {}, uboot = {};
  ASSERT_NE(hs_getenv("fs1"), nullptr);
  ASSERT_NE(hs_getenv("uboot"), nullptr);
  part_info_parse(hs_getenv("fs1"), &fs1);
  part_info_parse(hs_getenv("uboot"), &uboot);
  ASSERT_EQ(fs1.ver, INSTALLED_FS);
  ASSERT_EQ(fs1.date, INSTALLED_DATE);
  ASSERT_EQ(uboot.ver, BLD_1G);
  for (const auto &e : env) ASSERT_EQ(hs_setenv(e.first.c_str(), e.second.c_str()), 0);
  for (const auto &f : files) cam.put(f.first, f.second);
}

// Builds the stored product code with single characters replaced at the positions the gate tests:
// 6 and 7 for the PTZ bullet and LPR models, 13 for the speed domes, 16 for the mini PTZ dome, and
// 21 for the LPR fill light or Wiegand.
std::string code_with(std::initializer_list<std::pair<int, char>> changes) { return product_code(changes); }

const std::vector<gate_case> &gate_cases() {
  static const std::string fs1_44 = record_text("fs1", ver(44, 7, 0, 80), INSTALLED_DATE);
  static const std::string fs2_45 = record_text("fs2", INSTALLED_FS, INSTALLED_DATE);
  static const std::string fs2_46 = record_text("fs2", ver(46, 7, 0, 80), INSTALLED_DATE);
  static const std::string fs1_older = record_text("fs1", INSTALLED_FS, day(2023, 6, 1));
  static const std::string uboot_512m = record_text("uboot", ver(45, 7, 3, 1), INSTALLED_DATE);
  // Either debug marker lets an older image past the downgrade rule; cases dated before 2024-01-15
  // need one to reach the rule they test.
  const pairs updbg = {{"tmp/updbg", ""}};
  const pairs updbg2 = {{"mnt/nand2/updbg", ""}};
  // Every sensor case also gets /tmp/updbg, so images dated before the installed 2024-01-15, such
  // as the sc200ai ones of 2021, reach the sensor rule.
  auto sensor = [&](const char *text) { return pairs{{"tmp/sensor_type", text}, {"tmp/updbg", ""}}; };
  auto chip = [](std::initializer_list<std::pair<int, char>> changes) {
    return pairs{{"chipinfo", code_with(changes)}};
  };
  // v7_77 is the lowest version any camera accepts. v7_78 meets the imx334, PTZ bullet and mini
  // dome minimums. v8_0 stays below the JL1101 and LPR minimum 8.0.1, and v8_1 below the wiper's
  // 8.0.2.
  const image_layout v7_77 = with_version(ver(45, 7, 0, 77));
  const image_layout v7_78 = with_version(ver(45, 7, 0, 78));
  const image_layout v8_0 = with_version(ver(45, 8, 0, 0));
  const image_layout v8_1 = with_version(ver(45, 8, 0, 1));
  const char *too_old = "The time of update_firmware[2023.12.1] < cur_firmware[2024.1.15]\n";

  static const std::vector<gate_case> cases = {
      {"default camera passes", GOOD, {}, {}, 0, nullptr},
      // product line
      {"no fs record at all", GOOD, {{"fs1", ""}}, {}, -15, "CPU not match firmware, version[0, 45], update exit."},
      {"fs1 of another line, fs2 matches", GOOD, {{"fs1", fs1_44}, {"fs2", fs2_45}}, {}, 0, nullptr},
      {"neither record matches", GOOD, {{"fs1", fs1_44}, {"fs2", fs2_46}}, {}, -15,
       "CPU not match firmware, version[46, 45], update exit."},
      {"image of another line", with_version(ver(46, 8, 0, 2)), {}, {}, -15,
       "CPU not match firmware, version[0, 46], update exit."},
      // downgrade
      {"one day older", with_version(GOOD.fs_version, day(2024, 1, 14)), {}, {}, -16,
       "The time of update_firmware[2024.1.14] < cur_firmware[2024.1.15]\n"},
      {"older with /tmp/updbg", with_version(GOOD.fs_version, day(2020, 1, 1)), {}, updbg, 0, nullptr},
      {"older with /mnt/nand2/updbg", with_version(GOOD.fs_version, day(2020, 1, 1)), {}, updbg2, 0, nullptr},
      {"bank 1 compares fs1", with_version(GOOD.fs_version, day(2023, 12, 1)), {{"fs1", fs1_older}, {"fs2", fs2_45}},
       {}, 0, nullptr},
      {"bank 2 compares fs2", with_version(GOOD.fs_version, day(2023, 12, 1)), {{"fs1", fs1_older}, {"fs2", fs2_45}},
       {{"proc/cmdline", FS2_CMDLINE}}, -16, too_old},
      {"bank unknown compares fs2", with_version(GOOD.fs_version, day(2023, 12, 1)),
       {{"fs1", fs1_older}, {"fs2", fs2_45}}, {{"proc/cmdline", NFS_CMDLINE}}, -16, too_old},
      // AI type
      {"image for another AI type", {GOOD.fs_version, GOOD.fs_date, GOOD.bld_date, 0x1}, {}, {}, -1,
       "Firmware Update AI Failed!\n"},
      // release baseline
      {"7.x.x.77", v7_77, {}, {}, 0, nullptr},
      {"7.x.x.76", with_version(ver(45, 7, 0, 76)), {}, {}, -16, "ZU300/VA300 version must >= XX.7.0.77.\n"},
      {"variant never counts", with_version(ver(45, 7, 255, 76)), {}, {}, -16,
       "ZU300/VA300 version must >= XX.7.0.77.\n"},
      {"6.x.x.200", with_version(ver(45, 6, 0, 200)), {}, {}, -16, "ZU300/VA300 version must >= XX.7.0.77.\n"},
      // 1 GiB boot loader
      {"1G boot loader of 2021-04-22", with_bld_date(day(2021, 4, 22)), {}, {}, -16,
       "1G ddr can not be degrade to 2021.4.25.\n"},
      {"1G boot loader of 2021-04-23", with_bld_date(day(2021, 4, 23)), {}, {}, 0, nullptr},
      {"image without boot loader on 1G", with_bld_date(0), {}, {}, -16, "1G ddr can not be degrade to 2021.4.25.\n"},
      {"512M boot loader never refused", with_bld_date(day(2021, 4, 22)), {{"uboot", uboot_512m}}, {}, 0, nullptr},
      {"no uboot record", with_bld_date(0), {{"uboot", ""}}, {}, 0, nullptr},
      // sensors
      {"imx334 with line end", v7_77, {}, sensor("imx334\n"), -16, "imx33444 Sensor version[7][77] must >= 7.0.78 \n"},
      {"imx334 without line end", v7_77, {}, sensor("imx334"), -16,
       "imx33444 Sensor version[7][77] must >= 7.0.78 \n"},
      {"imx334 on 7.x.x.78", v7_78, {}, sensor("imx334\n"), 0, nullptr},
      {"imx334 with more before the line end", v7_77, {}, sensor("imx334b\n"), 0, nullptr},
      {"sc200ai 7.79 of 2021-11-30", with_version(ver(45, 7, 0, 79), day(2021, 11, 30)), {}, sensor("sc200ai\n"), -16,
       "new sensor[sc200ai] , date[2021, 11, 30], version must >= XX.7.0.79-r7\n"},
      {"sc200ai 7.79 of 2021-12-01", with_version(ver(45, 7, 0, 79), day(2021, 12, 1)), {}, sensor("sc200ai\n"), 0,
       nullptr},
      {"sc200ai 7.80 of 2020", with_version(ver(45, 7, 0, 80), day(2020, 1, 1)), {}, sensor("sc200ai\n"), 0, nullptr},
      {"sc200ai 7.78 of 2023", with_version(ver(45, 7, 0, 78), day(2023, 1, 1)), {}, sensor("sc200ai\n"), -16,
       "new sensor[sc200ai] , date[2023, 1, 1], version must >= XX.7.0.79-r7\n"},
      {"sensor file of 40 bytes", v7_77, {}, sensor("imx334imx334imx334imx334imx334imx334\n"), 0, nullptr},
      // models of the product code
      {"PTZ bullet 7.77", v7_77, chip({{6, '6'}, {7, '1'}}), {}, -16, "ptzBullet version must >= 78 \n\n"},
      {"PTZ bullet 7.78", v7_78, chip({{6, '6'}, {7, '1'}}), {}, 0, nullptr},
      {"mini PTZ dome 7.77", v7_77, chip({{16, 'X'}}), {}, -16, "miniptzdome(20X) version must >= 78 \n\n"},
      {"speed dome V3.1 7.79 of 2021-11-30", with_version(ver(45, 7, 0, 79), day(2021, 11, 30)), chip({{13, '6'}}),
       updbg, -16, "speedome V3.1(GD+(-5)), date[2021, 11, 30], version must >= XX.7.0.79-r7\n"},
      {"speed dome V3.1 7.79 of 2021-12-01", with_version(ver(45, 7, 0, 79), day(2021, 12, 1)), chip({{13, '6'}}),
       updbg, 0, nullptr},
      {"LPR fill light 8.1 of 2022-05-22", with_version(ver(45, 8, 0, 1), day(2022, 5, 22)),
       chip({{6, '6'}, {7, '6'}, {21, '8'}}), updbg, -16,
       "LPRV2 filLight or wiegand, date[2022, 5, 22], version must >= XX.8.0.1-r1-c5\n"},
      {"LPR Wiegand 8.1 of 2022-05-23", with_version(ver(45, 8, 0, 1), day(2022, 5, 23)),
       chip({{6, '6'}, {7, '6'}, {21, '9'}}), updbg, 0, nullptr},
      {"LPR Wiegand 8.0", v8_0, chip({{6, '6'}, {7, '6'}, {21, '9'}}), {}, -16,
       "LPRV2 filLight or wiegand, date[2024, 1, 15], version must >= XX.8.0.1-r1-c5\n"},
      {"LPR plain 8.0", v8_0, chip({{6, '6'}, {7, '6'}, {21, '7'}}), {}, 0, nullptr},
      {"LPR fill light 8.2 of 2022", with_version(ver(45, 8, 0, 2), day(2022, 1, 1)),
       chip({{6, '6'}, {7, '6'}, {21, '8'}}), updbg, 0, nullptr},
      // PHY
      {"JL1101 PHY 8.0", v8_0, {}, {{"sim/mdio", "value=0x937C\n"}}, -16,
       "new_phy[JL1101-N032C], version must >= XX.8.0.1\n"},
      {"JL1101 PHY 8.1", v8_1, {}, {{"sim/mdio", "value=0x937C\n"}}, 0, nullptr},
      {"PHY id with upper half set", v8_0, {}, {{"sim/mdio", "value=0x1937C\n"}}, 0, nullptr},
      {"PHY not ready", v8_0, {}, {{"sim/mdio", "ready=0\n"}}, 0, nullptr},
      // speed dome V3B
      {"V3B wiper 8.1", v8_1, chip({{13, '7'}}), {}, -16, "SpeedDomeV3B(wiper) version must >= XX.8.0.2 \n\n"},
      {"V3B wiper 8.2", GOOD, chip({{13, '7'}}), {}, 0, nullptr},
      // several rules met: the first refusing one decides
      {"imx334 bullet with wiper", v7_77, chip({{6, '6'}, {7, '1'}, {13, '7'}}), {{"tmp/sensor_type", "imx334\n"}},
       -16, "imx33444 Sensor version[7][77] must >= 7.0.78 \n"},
      {"bullet with wiper", v7_77, chip({{6, '6'}, {7, '1'}, {13, '7'}}), {}, -16,
       "ptzBullet version must >= 78 \n\n"},
  };
  return cases;
}

TEST(Precheck, RulesRefuseAndPassAtTheirEdges) {
  for (const gate_case &c : gate_cases()) {
    SCOPED_TRACE(c.what);
    OPEN_CAMERA_OR_SKIP(cam, true);
    prepare(cam, c.env, c.files);
    // prepare's ASSERTs only leave prepare, so this stops the test instead of judging a
    // half-prepared camera.
    if (HasFatalFailure()) return;
    std::string image = write_image(cam, c.image);
    std::vector<std::string> flash = flash_snapshot(cam);

    char msg[UPFW_MSG_SIZE];
    // Filled with 'Q' and terminated, so a passing case can show that none of its 255 characters
    // was written.
    memset(msg, 'Q', sizeof msg);
    msg[sizeof msg - 1] = '\0';
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = upfw_precheck(image.c_str(), msg);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(rc, c.rc);
    if (c.msg != nullptr) {
      EXPECT_STREQ(msg, c.msg);
      // perror writes the message, then ": " and the error text, so standard error must begin with
      // the message followed by ": ".
      EXPECT_EQ(err.compare(0, strlen(c.msg) + 2, std::string(c.msg) + ": "), 0) << err;
    } else {
      EXPECT_EQ(std::string(msg), std::string(sizeof msg - 1, 'Q'));
    }
    // Nothing is written to flash: the product code was already stored
    // and needs no AI fix-up.
    EXPECT_TRUE(flash == flash_snapshot(cam)) << "flash changed";

    // The gate on the header as read from the image judges the same.
    upfw_header header;
    // The header is read again with plain POSIX calls and handed to upfw_precheck_header, which
    // must return the same code, print the same lines and leave the same message.
    const int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(image_read_header(fd, &header), IMAGE_HEADER_OK);
    close(fd);
    char again[UPFW_MSG_SIZE];
    memset(again, 'Q', sizeof again);
    again[sizeof again - 1] = '\0';
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(upfw_precheck_header(header, again), c.rc);
    fflush(stdout);
    // The PHY probe prints where the register window was mapped.
    const std::regex mapped("map_base=0x[0-9a-f]+");
    // Both captures have the mapped address cut away, since the two probes may map the window at
    // different addresses.
    EXPECT_EQ(std::regex_replace(testing::internal::GetCapturedStdout(), mapped, "map_base="),
              std::regex_replace(out, mapped, "map_base="));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
    EXPECT_STREQ(again, msg);
  }
}

TEST(Precheck, ConsoleLinesOfAPassingRun) {
  OPEN_CAMERA_OR_SKIP(cam, true);
  prepare(cam, {}, {});
  std::string image = write_image(cam, with_version(ver(45, 8, 3, 2), day(2024, 2, 9)));
  char msg[UPFW_MSG_SIZE] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(upfw_precheck(image.c_str(), msg), 0);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::string expect_start = "==date:2024, 2, 9==\nversion = 45.8.3.2\n\n$$$$$$ product=" + product_code() +
                             " \n\n====ai_upfw_val=16======\n";
  EXPECT_EQ(out.compare(0, expect_start.size(), expect_start), 0) << out;
  EXPECT_NE(out.find("init=====map_base="), std::string::npos);
}

TEST(Precheck, ImageThatCannotBeRead) {
  struct row {
    const char *what;
    long length;  // -1: no file
    const char *msg;
    const char *report;  // standard error: the message and its error text
  } rows[] = {
      {"missing", -1, "open output imager\n", "open output imager\n: No such file or directory\n"},
      // A short image is no system error: an error left over from before
      // (here "Permission denied") must not be reported as its cause.
      {"empty", 0, "read output imager\n", "read output imager\n: Success\n"},
      {"one byte short", UPFW_HEADER_SIZE - 1, "read output imager\n", "read output imager\n: Success\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    OPEN_CAMERA_OR_SKIP(cam, true);
    // A missing image is written empty and then unlinked, so its path names no file.
    std::string image = write_image(cam, GOOD, r.length < 0 ? 0 : static_cast<size_t>(r.length));
    if (r.length < 0) unlink(image.c_str());
    char msg[UPFW_MSG_SIZE] = {};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A stale EACCES is set first. A missing image reports open's own ENOENT, while a short one
    // reports Success because the header reader clears errno.
    errno = EACCES;
    EXPECT_EQ(upfw_precheck(image.c_str(), msg), -1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(msg, r.msg);
    // Nothing reaches standard output, as the gate fails before printing the date and version.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, r.report);
  }
  // With no path and no buffer, the gate refuses as for a file that cannot be opened and formats
  // into its own scratch buffer.
  EXPECT_EQ(upfw_precheck(nullptr, nullptr), -1);
}

// Through the tool: a refusal ends `update -u` with the rule's code in the
// exit status and in the result log, next to the message, and leaves the
// flash as it was.
TEST(Precheck, RefusalReachesTheResultLog) {
  struct row {
    const char *what;
    image_layout image;
    pairs env;
    int rc;
    const char *msg;
  } rows[] = {
      {"product line", with_version(ver(46, 8, 0, 2)), {}, -15,
       "CPU not match firmware, version[0, 46], update exit."},
      {"PTZ bullet", with_version(ver(45, 7, 0, 77)), {{"chipinfo", code_with({{6, '6'}, {7, '1'}})}}, -16,
       "ptzBullet version must >= 78 \n\n"},
      {"AI type", {GOOD.fs_version, GOOD.fs_date, GOOD.bld_date, 0x4}, {}, -1, "Firmware Update AI Failed!\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    OPEN_CAMERA_OR_SKIP(cam, true);
    if (access(UPFW_BIN_DIR "/update", X_OK) != 0) GTEST_SKIP() << "no update tool built";
    prepare(cam, r.env, {});
    if (HasFatalFailure()) return;
    std::string image = write_image(cam, r.image);
    hs_env_close();
    std::vector<std::string> flash = flash_snapshot(cam);

    // The tool runs in a shell against the camera directory named by UPFW_SIM_ROOT, with its
    // output discarded.
    int status = run("UPFW_SIM_ROOT='" + cam.dir + "' " UPFW_BIN_DIR "/update -u '" + image + "' >/dev/null 2>&1");
    ASSERT_TRUE(WIFEXITED(status));
    // Only the low eight bits of the code survive as the exit status: -15 gives 241, -16 gives 240
    // and -1 gives 255.
    EXPECT_EQ(WEXITSTATUS(status), r.rc & 0xFF);

    // The log holds two 256-byte records: the code as decimal text with a line end at offset 0,
    // and the message at offset 256, with every other byte zero.
    std::string expect(512, '\0');
    std::string code_line = std::to_string(r.rc) + "\n";
    expect.replace(0, code_line.size(), code_line);
    expect.replace(256, strlen(r.msg), r.msg);
    EXPECT_EQ(read_file(cam.path("mnt/nand/upfw.log")), expect);
    EXPECT_TRUE(flash == flash_snapshot(cam)) << "flash changed";
    ASSERT_EQ(hs_env_open(), 0);  // for the closer
  }
}

}  // namespace

// An environment that cannot be loaded holds no partition table: the gate
// refuses with -4 before any rule (debug marker or not), names the
// environment on standard error and leaves the message buffer as it was;
// through the tool, -4 goes to the exit status and the result log, and the
// flash stays as it was.
TEST(Precheck, EnvironmentThatCannotBeLoadedIsNoPartitionTable) {
  const std::string want_err =
      "flprog_get_part_table faild!\n"
      "The boot environment (/dev/mtd1, /dev/mtd2) could not be loaded: no partition table\n";
  for (bool updbg : {false, true}) {
    SCOPED_TRACE(updbg ? "with /tmp/updbg" : "without debug marker");
    OPEN_CAMERA_OR_SKIP(cam, true);
    if (updbg) cam.put("tmp/updbg", "");
    const std::string image = write_image(cam, GOOD);
    hs_env_close();  // as after a failed load: nothing loaded
    char msg[UPFW_MSG_SIZE] = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(upfw_precheck(image.c_str(), msg), -4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want_err);
    EXPECT_STREQ(msg, "untouched");
    ASSERT_EQ(hs_env_open(), 0);  // for the closer
  }

  OPEN_CAMERA_OR_SKIP(cam, true);
  if (access(UPFW_BIN_DIR "/update", X_OK) != 0) GTEST_SKIP() << "no update tool built";
  const std::string image = write_image(cam, GOOD);
  hs_env_close();
  // Removing dev/mtd1 stops the tool from loading the environment itself, the state the loop above
  // imitates with hs_env_close.
  cam.remove("dev/mtd1");
  const std::vector<std::string> flash = flash_snapshot(cam);
  const std::string err = cam.path("err.txt");
  const int status = run("UPFW_SIM_ROOT='" + cam.dir + "' " UPFW_BIN_DIR "/update -u '" + image + "' >/dev/null 2>" + err);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit status is -4's low byte, 252.
  EXPECT_EQ(WEXITSTATUS(status), -4 & 0xFF);
  EXPECT_NE(read_file(err).find(want_err), std::string::npos) << read_file(err);
  // The empty message record keeps the code record's characters past its
  // terminator, as the log's readers expect.
  std::string expect(512, '\0');
  // The code record is "-4\n". The message record at 256 holds the same three bytes with the first
  // cleared, so byte 256 is zero and bytes 257 and 258 read '4' and a line end.
  expect.replace(0, 3, "-4\n");
  expect.replace(257, 2, "4\n");
  EXPECT_EQ(read_file(cam.path("mnt/nand/upfw.log")), expect);
  EXPECT_TRUE(flash == flash_snapshot(cam)) << "flash changed";
}
