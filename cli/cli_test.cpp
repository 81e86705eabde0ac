// End-to-end tests of the `update` command line: the tool runs as a
// subprocess against simulated cameras made by upfw-simcam, with images made
// by upfw-pack; stdout, stderr, the exit status, the logs, the trace and the
// boot environment are checked afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "fwenv/fwenv.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"
#include "cli/cli_test_support.h"

namespace {

using namespace cli_fixture;

const char kVersionLine[] = "Tessavon update version: 0.1.0.1\n";

// The help text, written out from the option table as the camera's scripts
// see it (trailing blanks included).
const char kHelp[] =
    "Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n"
    "\n"
    "   --help\tdisplay this help and exit\n"
    "-v --version\toutput version information and exit\n"
    "   --show\tShow Tessavon uboot information \n"
    "-u --upfw\tUpdate Tessavon upgrade images\n"
    "-a --analysis\tAnalysis Tessavon upgrade images\n"
    "-l --list\tList upgrade image information\n"
    "-S --system [id]\tSwitch Tessavon System\n"
    "-N --sn [sn]\tUpdate Tessavon uboot SN \n"
    "-C --cmdline [str]\tUpdate Tessavon uboot cmdline \n"
    "   --bootargs [str]\tUpdate Tessavon uboot bootargs \n"
    "   --bootcmd [str]\tUpdate Tessavon uboot bootcmd \n"
    "-D --delay [digit]\tUpdate Tessavon uboot bootdelay \n"
    "   --auto_boot [digit]\tUpdate Tessavon uboot load linux from nandflash or no \n"
    "   --auto_dl [digit]\tUpdate Tessavon uboot load linux from network or no \n"
    "   --pri_addr [hex]\tUpdate Tessavon uboot pri_addr \n"
    "   --pri_file [str]\tUpdate Tessavon updated file name(32bytes) \n"
    "   --serverip [ip]\tUpdate Tessavon uboot tftpd server ip \n"
    "-E --eth0_mac [MAC]\tUpdate Tessavon uboot eth0 MAC \n"
    "   --eth0_ip [ip]\tUpdate Tessavon uboot eth0 lan ip \n"
    "   --eth0_mask [ip]\tUpdate Tessavon uboot eth0 lan mask \n"
    "   --eth0_gw [ip]\tUpdate Tessavon uboot eth0 lan gw \n"
    "-W --wifi0_mac [MAC]\tUpdate Tessavon uboot wifi0 MAC \n"
    "   --wifi0_ip [ip]\tUpdate Tessavon uboot wifi0 ip \n"
    "   --wifi0_mask [ip]\tUpdate Tessavon uboot wifi0 mask\n"
    "   --wifi0_gw [ip]\tUpdate Tessavon uboot wifi0 gw \n"
    "\n";

const char kDefaultBootargs[] =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";
const char kDefaultBootcmd[] = "nand read 0x42000000 ker1 0x400000; bootm 0x42000000";


// ---- entry, parsing and job order ------------------------------------------------

TEST_F(UpdateCli, HelpTextIsExact) {
  run_result r = update({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kVersionLine) + kHelp);
}

TEST_F(UpdateCli, ParserOutcomes) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::string out;  // whole standard output
    bool complaint;   // the option parser complains first
    bool writes;      // the environment is written
  };
  const row rows[] = {
      {{}, 0, "", false, false},
      {{"-h"}, 255, kHelp, true, false},
      // "?" is an option character of its own: no complaint from the parser.
      {{"-?"}, 255, kHelp, false, false},
      {{"--no-such-option"}, 255, kHelp, true, false},
      // Missing argument: parsing stops, the setting option before it stays.
      {{"-D", "7", "-N"}, 255, kHelp, true, true},
      // Options after an unknown one are not applied.
      {{"-x", "--serverip", "6.6.6.6"}, 255, kHelp, true, false},
  };
  const std::string unknown = "Error: Unknow option\n";
  for (const row &c : rows) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    size_t before = trace().size();
    run_result r = update(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      // The option parser's own complaint comes first.
      EXPECT_TRUE(ends_with(r.err, unknown)) << r.err;
      EXPECT_EQ(r.err.size() > unknown.size(), c.complaint) << r.err;
    }
    EXPECT_EQ(flash_changes(trace(), before) > 0, c.writes);
  }
  EXPECT_EQ(env("bootdelay"), "7");
  EXPECT_NE(env("serverip"), "6.6.6.6");
}

// The road of an update: help first, then the gate and the update of the
// relative path, stale logs removed, progress and result logs written, and
// the camera boots the new bank.
TEST_F(UpdateCli, HelpThenUpdateOfRelativePath) {
  pack("x.bin");
  write_file(root + "/mnt/nand/upfw.log", "stale");
  write_file(root + "/mnt/nand/upfw_prog.log", "stale progress text that is longer than the new one\n");

  run_result r = update({"--help", "-u", "x.bin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(starts_with(r.out, std::string(kVersionLine) + kHelp));
  EXPECT_TRUE(contains(r.out, "Begin update x.bin \n")) << r.out;
  EXPECT_TRUE(contains(r.err, "Has update, update again!")) << r.err;
  EXPECT_TRUE(contains(trace(), "shell rm -f " + root + "/mnt/nand/upfw.log\n"));
  EXPECT_TRUE(contains(trace(), "shell rm -f " + root + "/mnt/nand/upfw_prog.log\n"));

  std::string prog = read_file(root + "/mnt/nand/upfw_prog.log");
  EXPECT_TRUE(starts_with(prog, "uboot:begin write\nuboot:end write\nker2:begin write\n")) << prog;
  EXPECT_TRUE(contains(prog, "fs2:end write\n")) << prog;
  EXPECT_TRUE(ends_with(prog, "end write\nupdate success!\n0\n")) << prog;
  std::string result = read_file(root + "/mnt/nand/upfw.log");
  ASSERT_EQ(result.size(), 512u);
  EXPECT_EQ(result.substr(0, 3), std::string("0\n\0", 3));
  EXPECT_EQ(result.substr(256, 3), std::string("0\n\0", 3));

  EXPECT_TRUE(contains(env("bootargs"), "ubi.mtd=fs2"));
  EXPECT_TRUE(contains(env("bootcmd"), "ker2"));
  run_result boot = run(kBin + "/upfw-simcam", {"boot", root, "--image", tmp + "/x.bin"}, "", tmp);
  EXPECT_EQ(boot.status, 0) << boot.out << boot.err;
}

TEST_F(UpdateCli, AnalysisExtractsCommandWithoutWritingFlash) {
  std::string img = pack("img.bin");
  size_t before = trace().size();
  run_result r = update({"-a", img});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Analysis image " + img + " \n")) << r.out;
  // The payload as packed: the script, then the 0xFF fill of its last page.
  std::string cmd = read_file(root + "/dev/shm/update");
  EXPECT_TRUE(starts_with(cmd, "#!/bin/sh\necho update command\n\xFF")) << cmd.substr(0, 40);
  EXPECT_FALSE(contains(r.out, "Begin update"));
  // The gate may store the product code; no partition is written.
  EXPECT_EQ(partition_changes(trace(), before), 0);
}

// An extraction that cannot put the command in place (a directory stands
// at its path): the copy's report and the result log's text on standard
// error, "write /dev/shm/update faild" and a line end in the result log.
TEST_F(UpdateCli, FailedExtractionLogsTheResultText) {
  std::string img = pack("img.bin");
  ASSERT_EQ(mkdir((root + "/dev/shm/update").c_str(), 0755), 0);
  run_result r = update({"-a", img});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(ends_with(r.err, "open output imager: Is a directory\nwrite /dev/shm/update faild\n: Is a directory\n"
                               "write /dev/shm/update faild\n"))
      << r.err;
  std::string expect(512, '\0');
  expect.replace(0, 3, "-1\n");
  expect.replace(256, 28, "write /dev/shm/update faild\n");
  EXPECT_EQ(read_file(root + "/mnt/nand/upfw.log"), expect);
}

// Image paths the jobs cannot use are refused before anything runs: two
// paths (the default image used to be installed instead of either), a FIFO
// (it blocked the tool for ever), a directory, a device. The setting
// option in front of them is not applied.
TEST_F(UpdateCli, UnusableImagePathsAreRefusedBeforeAnythingRuns) {
  std::string img = pack("img.bin");
  ASSERT_EQ(rename(img.c_str(), (root + "/dev/shm/updateFM.bin").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp + "/fifo.bin").c_str(), 0600), 0);
  struct row {
    std::vector<std::string> args;
    const char *message;
  } rows[] = {
      {{"-D", "9", "-l", "-u", "a.bin", "b.bin"}, "Only one image path may be given (2 on the command line)\n"},
      {{"-D", "9", "-u", tmp + "/fifo.bin"}, "is not a regular file\n"},
      {{"-D", "9", "-a", tmp}, "is not a regular file\n"},
      {{"-D", "9", "-l", "/dev/null"}, "Image /dev/null is not a regular file\n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.args.back());
    size_t before = trace().size();
    run_result r = update(w.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(ends_with(r.err, w.message)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(trace().size(), before) << trace().substr(before);
    EXPECT_FALSE(ts::exists(root + "/mnt/nand/upfw.log"));
  }
}

TEST_F(UpdateCli, GateRefusalStopsBeforeListing) {
  std::string img = pack("other-line.bin", "0x01070051");  // product line 1, camera has 45
  size_t before = trace().size();
  run_result r = update({"-l", "-u", img});
  EXPECT_EQ(r.status, 256 - 15);
  EXPECT_FALSE(contains(r.out, "List upfw")) << r.out;
  EXPECT_FALSE(contains(r.out, "Begin update")) << r.out;
  std::string result = read_file(root + "/mnt/nand/upfw.log");
  ASSERT_EQ(result.size(), 512u);
  EXPECT_TRUE(starts_with(result, std::string("-15\n\0", 5)));
  EXPECT_TRUE(starts_with(result.substr(256), "CPU not match firmware, version[")) << result.substr(256);
  EXPECT_EQ(flash_changes(trace(), before), 0);
}

TEST_F(UpdateCli, ComposedFailureCodeIsLoggedAsErrCode) {
  std::string img = pack("img.bin");
  // The fit test before the first erase asks first, the writer second: the
  // check's MEMGETINFO fails.
  write_file(root + "/sim/faults", "getinfo /dev/mtd6 3\n");
  run_result r = update({"-u", img});
  EXPECT_EQ(r.status, 0x403 & 0xFF) << r.err;
  std::string prog = read_file(root + "/mnt/nand/upfw_prog.log");
  EXPECT_TRUE(ends_with(prog, "ErrCode(0x00000403) \n1027\n")) << prog;
  EXPECT_TRUE(starts_with(read_file(root + "/mnt/nand/upfw.log"), std::string("1027\n\0", 6)));
  // The boot settings still name the running bank.
  EXPECT_EQ(env("bootargs"), kDefaultBootargs);
}

// A result that the table names: its text and the decimal result end the
// progress log, the result log holds the decimal result. A progress log left
// alone (without a result log) is removed without the "Has update" note.
TEST_F(UpdateCli, TableResultIsLoggedWithItsText) {
  std::string img = pack("img.bin");
  write_file(root + "/mnt/nand/upfw_prog.log", "stale progress text that is longer than the new one\n");
  size_t before = trace().size();
  // bootargs names fs2 while the camera runs fs1: the update run refuses (-10).
  run_result r = update({"--bootargs", "mem=256M ubi.mtd=fs2 root=ubi0:rootfs", "-u", img});
  EXPECT_EQ(r.status, 256 - 10) << r.err;
  EXPECT_FALSE(contains(r.err, "Has update")) << r.err;
  EXPECT_TRUE(contains(trace(), "shell rm -f " + root + "/mnt/nand/upfw_prog.log\n"));
  EXPECT_EQ(read_file(root + "/mnt/nand/upfw_prog.log"), "update filesys partition faild!\n-10\n");
  std::string result = read_file(root + "/mnt/nand/upfw.log");
  ASSERT_EQ(result.size(), 512u);
  EXPECT_TRUE(starts_with(result, std::string("-10\n\0", 5)));
  EXPECT_TRUE(starts_with(result.substr(256), std::string("-10\n\0", 5)));
  EXPECT_EQ(partition_changes(trace(), before), 0);
}

// The long name of an option with a short form does the same as the short
// one, and takes an argument only where the short one does.
TEST_F(UpdateCli, LongNamesActLikeShortOnes) {
  std::string img = pack("img.bin");
  // The gate refuses this one with its own reason, so nothing is written and
  // an option that swallowed the path would show another outcome.
  std::string refused = pack("other-line.bin", "0x01070051");
  const std::vector<std::vector<std::string>> pairs[] = {
      {{"-v"}, {"--version"}},
      {{"-l", img}, {"--list", img}},
      {{"-u", refused}, {"--upfw", refused}},
      {{"-a", refused}, {"--analysis", refused}},
  };
  for (const auto &p : pairs) {
    SCOPED_TRACE(p[1][0]);
    run_result s = update(p[0]);
    run_result l = update(p[1]);
    EXPECT_EQ(l.status, s.status);
    EXPECT_EQ(l.out, s.out);
    EXPECT_EQ(l.err, s.err);
    EXPECT_FALSE(l.out.empty() && l.err.empty());
  }
  EXPECT_TRUE(contains(update({"--upfw", refused}).err, "CPU not match firmware")) << "path taken";
}

TEST(UpdateResultText, TableTextsAndErrCode) {
  const std::pair<int, const char *> rows[] = {
      {0, "update success!\n"},
      {-1, "update faild!\n"},
      {-2, "verify update firmware faild!\n"},
      {-3, "analysis update firmware faild!\n"},
      {-4, "update ptb partition faild!\n"},
      {-5, "ErrCode(0xfffffffb) \n"},
      {-6, "update bld partition faild!\n"},
      {-7, "update hal partition faild!\n"},
      {-8, "update dsp partition faild!\n"},
      {-9, "update kernel partition faild!\n"},
      {-10, "update filesys partition faild!\n"},
      {-11, "update cmdline faild!\n"},
      {-12, "kernel 1 version mismatch!\n"},
      {-13, "kernel 2 version mismatch!\n"},
      {-14, "ddr dismatch!\n"},
      {-15, "ErrCode(0xfffffff1) \n"},
      {18, "ErrCode(0x00000012) \n"},
      {0xA04, "ErrCode(0x00000a04) \n"},
  };
  for (const auto &row : rows) {
    char buf[256];
    memset(buf, 'x', sizeof(buf));
    upfw_result_text(row.first, buf, sizeof(buf));
    EXPECT_STREQ(buf, row.second) << row.first;
  }
}

TEST_F(UpdateCli, SimRootThatIsNoDirectoryExitsTwo) {
  std::string file = tmp + "/plain-file";
  write_file(file, "x");
  run_result r = run(kBin + "/update", {"--serverip", "1.2.3.4"}, file, tmp);
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.out, "");
}

// Paths up to PATH_MAX - 1 bytes are taken; a longer one is refused before
// any setting option is applied or the environment is read.
TEST_F(UpdateCli, ImagePathLength) {
  const std::string longest(PATH_MAX - 1, 'p');
  const std::string too_long(PATH_MAX, 'p');

  size_t before = trace().size();
  run_result r = update({"--serverip", "9.9.9.9", too_long});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Image path too long (4096 bytes, at most 4095)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(trace().size(), before) << "nothing may be touched";
  EXPECT_NE(env("serverip"), "9.9.9.9");

  // An option argument of that length is no image path and is taken.
  r = update({"-l", "--serverip", too_long, longest});
  EXPECT_FALSE(contains(r.err, "Image path too long")) << r.err;
  EXPECT_TRUE(contains(r.out, "List upfw " + longest + " infomation.\n"));
  EXPECT_EQ(env("serverip"), too_long);
}

// ---- boot-setting options ---------------------------------------------------------------

struct setting_case {
  std::vector<std::string> args;
  const char *variable;  // nullptr: kept in memory only, nothing written
  const char *stored;
  const char *failure;   // message when the environment write fails
};

const setting_case kSettings[] = {
    {{"-N", "TS0123456789"}, "sn", "TS0123456789", "update sn faild.\n"},
    {{"--sn", "AB"}, "sn", "AB", "update sn faild.\n"},
    {{"-C", "console=ttyS0 ubi.mtd=fs1"}, "bootargs", "console=ttyS0 ubi.mtd=fs1", "update cmdline faild.\n"},
    {{"--cmdline", "console=ttyS2 ubi.mtd=fs1"}, "bootargs", "console=ttyS2 ubi.mtd=fs1", "update cmdline faild.\n"},
    {{"--bootargs", "console=ttyS1 ubi.mtd=fs1"}, "bootargs", "console=ttyS1 ubi.mtd=fs1",
     "update bootargs failed. \n"},
    {{"--bootcmd", "nand read 0x42000000 ker1 0x400000"}, "bootcmd", "nand read 0x42000000 ker1 0x400000",
     "update bootcmd failed. \n"},
    {{"-D", "300"}, "bootdelay", "44", "update bootdelay faild.\n"},
    {{"--delay", "0x0A"}, "bootdelay", "10", "update bootdelay faild.\n"},
    {{"-D", "010"}, "bootdelay", "8", "update bootdelay faild.\n"},
    {{"-D", "abc"}, "bootdelay", "0", "update bootdelay faild.\n"},
    {{"--pri_file", "fw/uImage"}, "bootfile", "fw/uImage", "update pri_file faild.\n"},
    {{"--serverip", "10.0.0.2"}, "serverip", "10.0.0.2", "update tftpd ip address faild.\n"},
    {{"-E", "00:11:22:33:44:55"}, "ethaddr", "00:11:22:33:44:55", "update eth0 mac faild.\n"},
    {{"--eth0_mac", "00:11:22:33:44:56"}, "ethaddr", "00:11:22:33:44:56", "update eth0 mac faild.\n"},
    {{"--eth0_ip", "192.168.1.300"}, "ipaddr", "192.168.1.300", "update eth0 ip address faild.\n"},
    {{"--eth0_mask", "255.255.255.0"}, "netmask", "255.255.255.0", "update eth0 netmask faild.\n"},
    {{"--eth0_gw", "192.168.1.1"}, "gateway", "192.168.1.1", "update eth0 gateway faild.\n"},
    {{"-W", "66:77:88:99:aa:bb"}, "wifimac", "66:77:88:99:aa:bb", "update wifi0 mac faild.\n"},
    {{"--wifi0_mac", "66:77:88:99:aa:bc"}, "wifimac", "66:77:88:99:aa:bc", "update wifi0 mac faild.\n"},
    {{"--wifi0_ip", "10.1.1.2"}, "wifiip", "10.1.1.2", "update wifi0 ip address faild.\n"},
    {{"--wifi0_mask", "255.0.0.0"}, "wifinm", "255.0.0.0", "update wifi0 netmask faild.\n"},
    {{"--wifi0_gw", ""}, "wifigw", "", "update wifi0 gateway faild.\n"},
    {{"--auto_boot", "0"}, nullptr, nullptr, nullptr},
    {{"--auto_dl", "7"}, nullptr, nullptr, nullptr},
    {{"--pri_addr", "0x42000000"}, nullptr, nullptr, nullptr},
};

TEST_F(UpdateCli, SettingOptionsStoreTheirVariable) {
  for (const setting_case &c : kSettings) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    size_t before = trace().size();
    run_result r = update(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.variable != nullptr)
      EXPECT_EQ(env(c.variable), c.stored);
    else
      EXPECT_EQ(flash_changes(trace(), before), 0);
  }
}

// With the environment write failing on both copies, each option reports its
// own message, and the parser still applies the options after it.
TEST_F(UpdateCli, SettingOptionsReportFailedWrites) {
  write_file(root + "/sim/faults", "erase /dev/mtd1 *\nerase /dev/mtd2 *\n");
  for (const setting_case &c : kSettings) {
    if (c.failure == nullptr) continue;
    SCOPED_TRACE(c.args[0]);
    run_result r = update(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(ends_with(r.err, c.failure)) << r.err;
    EXPECT_EQ(r.out, kHelp);
  }
  // A failure does not stop the options behind it: each is tried.
  run_result r = update({"--serverip", "1.1.1.1", "--eth0_ip", "2.2.2.2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(contains(r.err, "update tftpd ip address faild.\n"));
  EXPECT_TRUE(ends_with(r.err, "update eth0 ip address faild.\n"));
}

// A value of full length is stored exactly; one character more is refused
// with the option's message, nothing is written, and parsing goes on.
TEST_F(UpdateCli, ValueLengthLimits) {
  struct limit {
    const char *option;
    const char *variable;
    size_t max;
    const char *failure;
  };
  const limit limits[] = {
      {"-N", "sn", 32, "update sn faild.\n"},
      {"--pri_file", "bootfile", 32, "update pri_file faild.\n"},
      {"--bootcmd", "bootcmd", 512, "update bootcmd failed. \n"},
      {"-C", "bootargs", 512, "update cmdline faild.\n"},
  };
  const std::pair<int, int> one = one_writeback();
  for (const limit &l : limits) {
    SCOPED_TRACE(l.option);
    const std::string full(l.max, 'a'), over(l.max + 1, 'b');
    run_result r = update({l.option, full});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(env(l.variable), full);

    size_t before = trace().size();
    r = update({"--serverip", "3.3.3.3", l.option, over, "--eth0_gw", "4.4.4.4"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(ends_with(r.err, l.failure)) << r.err;
    EXPECT_EQ(r.out, kHelp);
    EXPECT_EQ(env(l.variable), full);
    EXPECT_EQ(env("serverip"), "3.3.3.3");
    EXPECT_EQ(env("gateway"), "4.4.4.4");
    EXPECT_EQ(count_lines(trace().substr(before), "erase /dev/mtd1 "), 2 * one.first)
        << "two write-backs, none for the refused value";
  }
}

// ---- bank switch ------------------------------------------------------------------------

TEST_F(UpdateCli, BankSwitch) {
  const std::pair<int, int> one = one_writeback();

  struct row {
    std::vector<std::string> args;
    int status;
    char bank;             // bank announced
    const char *bootargs;  // after the run
    const char *bootcmd;
  };
  const std::string fs2_default =
      "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";
  const row rows[] = {
      {{"-S", "3"}, 255, 0, nullptr, nullptr},
      {{"--system", "0"}, 255, 0, nullptr, nullptr},
      {{"-S", "2"}, 0, '2', fs2_default.c_str(), "nand read 0x42000000 ker2 0x400000; bootm 0x42000000"},
      {{"-S", "0x1"}, 0, '1', kDefaultBootargs, kDefaultBootcmd},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::string old_args = env("bootargs"), old_cmd = env("bootcmd");
    size_t before = trace().size();
    run_result r = update(c.args);
    std::string t = trace().substr(before);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, "Unknown fs index, please choose 1 or 2\nswitch system faild.\n");
      EXPECT_EQ(r.out, kHelp);
      EXPECT_EQ(flash_changes(trace(), before), 0);
      EXPECT_FALSE(contains(t, "reboot"));
      EXPECT_EQ(env("bootargs"), old_args);
      continue;
    }
    EXPECT_EQ(r.out, std::string("\tFilesys will switch to fs") + c.bank + " after reboot!\n");
    EXPECT_EQ(env("bootargs"), c.bootargs);
    EXPECT_EQ(env("bootcmd"), c.bootcmd);
    EXPECT_EQ(count_lines(t, "sleep 3000000"), 1);
    EXPECT_EQ(count_lines(t, "shell reboot"), 1);
    EXPECT_GE(count_lines(t, "reboot"), 1) << "the reboot stand-in records its call";
    EXPECT_LT(t.find("sleep 3000000"), t.find("shell reboot"));
    // bootargs and bootcmd together cost one write-back.
    EXPECT_EQ(count_lines(t, "erase /dev/mtd1 "), one.first);
    EXPECT_EQ(count_lines(t, "erase /dev/mtd2 "), one.second);
  }
}

// Settings that cannot be written (the copy not in use fails its write, so
// the copy in use is not touched): nothing is switched, so no
// announcement and no reboot, and -S fails.
TEST_F(UpdateCli, BankSwitchNotWrittenDoesNotReboot) {
  const std::string old_args = env("bootargs");
  write_file(root + "/sim/faults", "write /dev/mtd1 *\nwrite /dev/mtd2 *\n");
  size_t before = trace().size();
  run_result r = update({"-S", "2"});
  const std::string t = trace().substr(before);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(contains(r.err, " left as it was\nError: can't write fw_env to flash\nswitch system faild.\n")) << r.err;
  EXPECT_EQ(r.out, kHelp);
  EXPECT_FALSE(contains(t, "reboot"));
  EXPECT_FALSE(contains(t, "sleep "));
  write_file(root + "/sim/faults", "");
  EXPECT_EQ(env("bootargs"), old_args);
}

// Boot arguments without a file-system bank are replaced by the default ones
// naming the chosen bank.
TEST_F(UpdateCli, BankSwitchWithoutFsMarkerUsesDefaultBootargs) {
  run_result r = update({"--bootargs", "console=ttyAMA0 root=/dev/nfs", "-S", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env("bootargs"),
            "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc");
  EXPECT_EQ(env("bootcmd"), "nand read 0x42000000 ker2 0x400000; bootm 0x42000000");

  // Without "ker" in bootcmd the settings stay, yet the camera still reboots.
  r = update({"--bootcmd", "bootm 0x42000000", "-S", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Can't find kernel partition!\n")) << r.err;
  EXPECT_TRUE(contains(env("bootargs"), "ubi.mtd=fs2"));
  EXPECT_EQ(count_lines(trace(), "shell reboot"), 2);
}

// ---- information listings -----------------------------------------------------------------

TEST_F(UpdateCli, VersionAndShowListings) {
  set_env("cfg", "name:cfg\tver:0x01020304\tsize:0\tdate:0x07e80105 ");
  set_env("oem", "name:oem\tver:0x00000000\tsize:74565\tdate:0x07e80203 ");
  // The marks follow bootargs and bootcmd, not the kernel command line.
  write_file(root + "/proc/cmdline", "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs\n");

  run_result v = update({"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(starts_with(v.out, "Tessavon update version: 0.1.0.1\nuboot:\n\tversion = 45.7.5.1\n")) << v.out;
  EXPECT_TRUE(contains(v.out, "ker1:(current)\n\tversion = 45.7.0.80\n\tsize    = ")) << v.out;
  EXPECT_TRUE(contains(v.out, "fs1:(current)\n\tversion = 45.7.0.80\n")) << v.out;
  EXPECT_TRUE(contains(v.out, "\tdate    = 2024/1/15\n")) << v.out;
  EXPECT_TRUE(contains(v.out, "cfg:\n\tversion = 1.2.3.4\n\tsize    = 0 K\n\tdate    = 2024/1/5\n")) << v.out;
  EXPECT_FALSE(contains(v.out, "oem:")) << v.out;

  run_result s = update({"--show"});
  EXPECT_EQ(s.status, 0);
  EXPECT_TRUE(starts_with(s.out, "Tessavon update version: 1.0.1 \nuboot:\n")) << s.out;
  EXPECT_TRUE(contains(s.out, "ker1:(current)\n\tversion = 45.7.0.80\n\tsize    = 0x")) << s.out;
  EXPECT_TRUE(contains(s.out, "oem:\n\tversion = 0.0.0.0\n\tsize    = 0x00012345 (72 K)\n\tdate    = 2024/2/3\n"))
      << s.out;
  EXPECT_FALSE(contains(s.out, "cfg:")) << s.out;
  EXPECT_TRUE(contains(s.out, "\nMore details:\n\nMtd information: \n" + read_file(root + "/proc/mtd"))) << s.out;
  EXPECT_TRUE(contains(s.out, std::string("\nbootcmd=") + kDefaultBootcmd + "\n")) << s.out;
  EXPECT_TRUE(ends_with(s.out, "oem=name:oem\tver:0x00000000\tsize:74565\tdate:0x07e80203 \n")) << s.out;

  // A camera booting over NFS: file systems are marked (nfs); a kernel that
  // bootcmd does not name is not current.
  s = update({"--bootargs", "console=ttyAMA0 root=/dev/nfs", "--bootcmd", "bootm 0x42000000", "--show"});
  EXPECT_EQ(s.status, 0);
  EXPECT_TRUE(contains(s.out, "\nfs1:(nfs)\n")) << s.out;
  EXPECT_TRUE(contains(s.out, "\nker1:\n")) << s.out;
}

}  // namespace
