// Tests of the sim camera tool: the camera it creates, the environment the
// boot loader would load from it, and the simulated boot.
#include "tools/simcam/simcam.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "tests/support/test_support.h"

namespace {

// Directory the build places the tools in; every command the tests run (upfw-simcam, upfw-pack,
// upfw-env-setvar) is prefixed with it.
const std::string kBin = UPFW_BIN_DIR;

using ts::read_file;

// Overwrites bytes in place: "r+b" neither truncates nor moves the rest of the file. The ASSERT
// macros return from this helper only, so the calling test goes on after a failure but is marked
// failed.
void write_at(const std::string &path, long offset, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fseek(f, offset, SEEK_SET), 0);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

// Inverts one byte of a file.
void flip_byte(const std::string &path, long offset) {
  // Seeking again between the read and the write both moves back over the byte just read and is
  // required by C stdio when an update stream switches from input to output. Example: 0x5a becomes
  // 0xa5, 0xff becomes 0x00.
  FILE *f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fseek(f, offset, SEEK_SET), 0);
  const int c = fgetc(f);
  ASSERT_NE(c, EOF);
  ASSERT_EQ(fseek(f, offset, SEEK_SET), 0);
  fputc(~c & 0xFF, f);
  fclose(f);
}

// Runs a shell command; returns its exit status and its standard output
// (its standard error goes on to the test's).
int run(const std::string &cmd, std::string *out) {
  // The status is compared by the tests with 0 (bootable), 1 (not bootable) and 2 (a missing
  // image).
  const ts::run_result r = ts::run_shell(cmd);
  *out = r.out;
  fputs(r.err.c_str(), stderr);
  return r.status;
}

// Each test gets its own temporary directory, with the camera in its "cam" subdirectory; table
// tests remove and recreate that subdirectory for every row.
class SimcamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ts::make_temp_dir("simcam_test.");
    ASSERT_FALSE(dir_.empty());
    cam_ = dir_ + "/cam";
  }
  void TearDown() override { ts::remove_tree(dir_); }

  // Creates the camera with the command line's options.
  void create(const std::vector<std::string> &args) {
    // Starts from the defaults and applies only the given arguments, with no program name in
    // front. The argv pointers point into args, which outlives the call; an empty list keeps the
    // default camera.
    simcam_options o;
    simcam_default_options(&o);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    ASSERT_EQ(simcam_parse_create_args(static_cast<int>(argv.size()), argv.data(), &o), 0);
    ASSERT_EQ(simcam_create(cam_.c_str(), &o), 0);
  }
  // Standard error is merged into out, so expected messages can be found whichever stream prints
  // them.
  int simcam(const std::string &args, std::string *out) {
    return run(kBin + "/upfw-simcam " + args + " 2>&1", out);
  }
  std::string file(const std::string &rel) { return read_file(cam_ + "/" + rel); }

  std::string dir_, cam_;
};

// The default boot arguments; "ubi.mtd=fs1" is what ties them to bank 1.
constexpr const char *kBank1Args =
    "bootargs=mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
    "init=/linuxrc\n";

TEST_F(SimcamTest, DefaultCameraHasTheLayoutAndBootsBank1) {
  create({});
  // Kernel-format partition list, devices of the listed sizes, 0xFF beyond the payloads.
  const std::string mtd = file("proc/mtd");
  // rfind with position 0 tests for a prefix: the header line, then mtd0 named uboot with 0x80000
  // bytes and 0x20000-byte erase blocks.
  EXPECT_EQ(mtd.rfind("dev:    size   erasesize  name\nmtd0: 00080000 00020000 \"uboot\"\n", 0), 0u) << mtd;
  EXPECT_NE(mtd.find("mtd4: 00100000 00020000 \"ker2\"\n"), std::string::npos);
  EXPECT_NE(mtd.find("mtd10: 00100000 00020000 \"ai\"\n"), std::string::npos);
  // Sizes of mtd0 to mtd10 in order, matching the hex sizes in /proc/mtd, e.g. 0x80000 is 512 KiB
  // and 0x100000 is 1 MiB.
  const size_t sizes[] = {512 << 10, 512 << 10, 512 << 10, 1 << 20, 1 << 20, 2 << 20,
                          2 << 20,   256 << 10, 256 << 10, 256 << 10, 1 << 20};
  for (int i = 0; i < 11; i++) EXPECT_EQ(file("dev/mtd" + std::to_string(i)).size(), sizes[i]) << i;
  const std::string ker2 = file("dev/mtd4");
  EXPECT_EQ(ker2.find_first_not_of('\xff'), std::string::npos) << "the inactive bank is erased";
  const std::string ker1 = file("dev/mtd3");
  // Bank 1's kernel is a 64 KiB payload: its first 65536 bytes hold data and everything after them
  // is erased.
  EXPECT_NE(ker1.substr(0, 65536).find_first_not_of('\xff'), std::string::npos);
  EXPECT_EQ(ker1.find_first_not_of('\xff', 65536), std::string::npos);

  EXPECT_EQ(file("sys/class/mtd/mtd4/type"), "nand\n");
  EXPECT_EQ(file("sys/class/mtd/mtd4/erasesize"), "131072\n");
  EXPECT_EQ(file("sys/class/mtd/mtd4/writesize"), "2048\n");
  EXPECT_EQ(file("sys/class/mtd/mtd4/oobsize"), "64\n");
  EXPECT_NE(file("proc/cmdline").find("ubi.mtd=fs1 "), std::string::npos);
  const std::string eeprom = file("dev/i2c-2");
  // The EEPROM is 256 bytes: 32 bytes of text, then 0xFF.
  ASSERT_EQ(eeprom.size(), 256u);
  EXPECT_EQ(eeprom.substr(0, 32), "TSV6A2B0C1D2E3F4G5H40J8K9L000MXY");
  EXPECT_EQ(eeprom.find_first_not_of('\xff', 32), std::string::npos);
  EXPECT_EQ(file("tmp/ai_type"), "4");
  // Creating the camera leaves the trace empty; later checks treat any trace entry as flash
  // traffic.
  EXPECT_EQ(file("sim/trace.log"), "");

  // The camera's programs: stand-ins and the host's shell tools.
  char target[4096] = {};
  // readlink does not terminate the string; the zeroed buffer and the size minus one leave a
  // terminating NUL.
  ASSERT_GT(readlink((cam_ + "/usr/sbin/flash_erase").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), kBin + "/upfw-sim-standin");
  std::string out;
  EXPECT_EQ(run("'" + cam_ + "/bin/sh' -c 'echo hi'", &out), 0);
  EXPECT_EQ(out, "hi\n");

  // The env output starts with which copy was loaded and its flags, then the scheme; "default
  // environment: no" means the stored copy, not a built-in one, was used.
  ASSERT_EQ(simcam("env " + cam_, &out), 0) << out;
  EXPECT_EQ(out.rfind("copy: /dev/mtd1\nflags: 0x02\nscheme: incremental\ndefault environment: no\n", 0), 0u)
      << out;
  EXPECT_NE(out.find(kBank1Args), std::string::npos) << out;
  EXPECT_NE(out.find("bootcmd=nand read 0x42000000 ker1 0x400000; bootm 0x42000000\n"), std::string::npos);
  EXPECT_NE(out.find("ker1=name:ker1\tver:0x2d070050\tsize:65536\tdate:0x07e8010f \n"), std::string::npos);
  EXPECT_NE(out.find("uboot=name:uboot\tver:0x2d070501\tsize:131072\tdate:0x07e8010f \n"), std::string::npos);

  ASSERT_EQ(simcam("boot " + cam_, &out), 0) << out;
  // Bank 1 is chosen because both agree: the boot command reads ker1 and the boot arguments name
  // fs1.
  EXPECT_NE(out.find("boot: bank 1 (bootcmd ker1, bootargs fs1)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bootable\n"), std::string::npos);
  // Looking at the camera is no flash traffic of it.
  EXPECT_EQ(file("sim/trace.log"), "");
}

TEST_F(SimcamTest, OptionsShapeTheCamera) {
  struct file_check {
    const char *rel;
    const char *content;
  };
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::vector<file_check> files;
    const char *env_text;   // expected in `env` output
    const char *boot_text;  // expected in `boot` output; the camera must boot
  };
  // Each row creates a camera from scratch, checks files of the created tree, and requires env and
  // boot both to exit 0. With 4096-byte pages the erase block becomes 262144 bytes, 64 pages as
  // with the default 131072/2048.
  const row rows[] = {
      {"4096-byte pages",
       {"--page", "4096/200"},
       {{"sys/class/mtd/mtd5/writesize", "4096\n"},
        {"sys/class/mtd/mtd5/oobsize", "200\n"},
        {"sys/class/mtd/mtd5/erasesize", "262144\n"}},
       "scheme: incremental\n",
       "boot: bank 1"},
      {"bad blocks in the running file system",
       {"--bad", "fs1:0,2", "--bad", "ker1:0"},
       {{"sys/class/mtd/mtd5/sim_bad_blocks", "0 2\n"}, {"sys/class/mtd/mtd3/sim_bad_blocks", "0\n"}},
       "fs1=name:fs1\t",
       "boot: bank 1"},
      {"bank 2",
       {"--bank", "2"},
       {{"sys/class/mtd/mtd6/type", "nand\n"}},
       "bootcmd=nand read 0x42000000 ker2 0x400000; bootm 0x42000000\n",
       "boot: bank 2 (bootcmd ker2, bootargs fs2)\n"},
      {"NOR environment",
       {"--nor-env"},
       {{"sys/class/mtd/mtd1/type", "nor\n"}, {"sys/class/mtd/mtd2/type", "nor\n"}, {"sys/class/mtd/mtd3/type", "nand\n"}},
       "copy: /dev/mtd1\nflags: 0x01\nscheme: boolean\n",
       "boot: bank 1"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    // The camera is removed first because creation refuses a directory that already holds a
    // camera.
    ts::remove_tree(cam_);
    create(r.args);
    for (const file_check &f : r.files) EXPECT_EQ(file(f.rel), f.content) << f.rel;
    EXPECT_EQ(simcam("env " + cam_, &out), 0) << out;
    EXPECT_NE(out.find(r.env_text), std::string::npos) << out;
    EXPECT_EQ(simcam("boot " + cam_, &out), 0) << out;
    EXPECT_NE(out.find(r.boot_text), std::string::npos) << out;
  }
}

// The payload skips bad blocks: with fs1 blocks 0 and 1 bad, it is written to block 2.
TEST_F(SimcamTest, PayloadSkipsBadBlocksAsTheWriterDoes) {
  create({"--bad", "fs1:0,1"});
  const std::string fs1 = file("dev/mtd5");
  // The default erase size, 131072 bytes, which is also the size of fs1's payload.
  const size_t block = 128 << 10;
  // Blocks 0 and 1 untouched, the 128 KiB payload fills block 2 exactly.
  EXPECT_EQ(fs1.substr(0, 2 * block).find_first_not_of('\xff'), std::string::npos);
  EXPECT_NE(fs1.substr(2 * block, 2048).find_first_not_of('\xff'), std::string::npos);
  EXPECT_EQ(fs1.find_first_not_of('\xff', 3 * block), std::string::npos);
  const std::string ledger = file("sim/payloads");
  char crc[16];
  // The CRC is taken over block 2, where the payload landed. Ledger rows read: name, version,
  // size, date, CRC.
  snprintf(crc, sizeof crc, "0x%08x", crc32(0, fs1.data() + 2 * block, block));
  EXPECT_NE(ledger.find(std::string("fs1 0x2d070050 131072 0x07e8010f ") + crc), std::string::npos) << ledger;
}

TEST_F(SimcamTest, DamagedOrMixedBankDoesNotBoot) {
  struct row {
    const char *name;
    std::vector<std::string> args;
    const char *part;  // device to change, "" for none
    long offset;
    int status;
    const char *text;
  };
  // Byte 70000 lies inside fs1's 131072-byte payload, so its CRC no longer matches. Byte 200000
  // lies past the payload, and only payload bytes are checked, so the camera still boots.
  const row rows[] = {
      {"payload byte changed", {}, "dev/mtd5", 70000, 1, "fs1: record ver 0x2d070050 size 131072 date 0x07e8010f, flash crc"},
      {"erased area after the payload changed", {}, "dev/mtd5", 200000, 0, "bootable\n"},
      {"kernel bank differs from file-system bank",
       {"--bootcmd", "nand read 0x42000000 ker2 0x400000; bootm 0x42000000"},
       "",
       0,
       1,
       "boot: no single bank (bootcmd ker2, bootargs fs1)\n"},
      {"no records", {"--no-records"}, "", 0, 1, "ker1: no record: does not match\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    ts::remove_tree(cam_);
    create(r.args);
    // An empty part name means the flash is left as created.
    if (r.part[0] != '\0') flip_byte(cam_ + "/" + r.part, r.offset);
    EXPECT_EQ(simcam("boot " + cam_, &out), r.status) << out;
    EXPECT_NE(out.find(r.text), std::string::npos) << out;
    // Every failing boot ends with this verdict, whatever the reason given before it.
    if (r.status != 0) {
      EXPECT_NE(out.find("not bootable\n"), std::string::npos) << out;
    }
  }
}

// The boot command runs step by step as the boot loader runs it: the
// kernel partition is what "nand read" reads (not a search for "ker"), the
// boot arguments those in effect at bootm, which /proc/cmdline then holds.
// Without boot counting the boot writes no flash.
TEST_F(SimcamTest, BootCommandRunsAsTheBootLoaderRunsIt) {
  const std::string bank1 = "nand read 0x42000000 ker1 0x400000; bootm 0x42000000";
  struct row {
    const char *name;
    std::string bootcmd;
    const char *failing;  // sim/failing_banks, nullptr: none
    int status;
    const char *text;
    const char *cmdline;  // nullptr: as created
  } rows[] = {
      {"kernel said first", "echo kernel; " + bank1, nullptr, 0, "boot: bank 1 (bootcmd ker1, bootargs fs1)\n",
       nullptr},
      {"boot arguments set by the command",
       "setenv bootargs 'mem=256M ubi.mtd=fs1 root=ubi0:rootfs'; " + bank1, nullptr, 0, "bootable\n",
       "mem=256M ubi.mtd=fs1 root=ubi0:rootfs\n"},
      {"boot arguments of the other bank", "setenv bootargs ubi.mtd=fs2; " + bank1, nullptr, 1,
       "boot: no single bank (bootcmd ker1, bootargs fs2)\n", "ubi.mtd=fs2\n"},
      {"no kernel partition", "nand read 0x42000000 kernel 0x400000; bootm 0x42000000", nullptr, 1,
       "boot: no single bank (bootcmd none, bootargs fs1)\n", nullptr},
      {"no bootm", "nand read 0x42000000 ker1 0x400000", nullptr, 1, "boot: the boot command starts no kernel\n",
       nullptr},
      {"bank marked failing", bank1, "1\n", 1, "bank 1 is marked as failing to start (sim/failing_banks)\n",
       nullptr},
  };
  // Each row recreates the camera with its boot command, marks failing banks after creation, and
  // empties the trace so that any flash write by the boot would show.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ts::remove_tree(cam_);
    create({"--bootcmd", r.bootcmd});
    const std::string cmdline = file("proc/cmdline");
    if (r.failing) ts::write_file(cam_ + "/sim/failing_banks", r.failing);
    ts::write_file(cam_ + "/sim/trace.log", "");
    std::string out;
    EXPECT_EQ(simcam("boot " + cam_, &out), r.status) << out;
    EXPECT_NE(out.find(r.text), std::string::npos) << out;
    // bootm writes the arguments in effect into /proc/cmdline even when the boot then fails on a
    // bank mismatch (the fs2 row). A row with nullptr expects the file as it was created.
    EXPECT_EQ(file("proc/cmdline"), r.cmdline ? std::string(r.cmdline) : cmdline);
    EXPECT_EQ(file("sim/trace.log"), "");
  }
}

TEST_F(SimcamTest, ImagePayloadsAreKnownToTheBoot) {
  create({});
  // An image carrying exactly what the camera has installed in bank 1.
  const std::string ker = file("dev/mtd3").substr(0, 64 << 10);
  const std::string fs = file("dev/mtd5").substr(0, 128 << 10);
  std::ofstream(dir_ + "/ker.bin", std::ios::binary) << ker;
  std::ofstream(dir_ + "/fs.bin", std::ios::binary) << fs;
  std::string out;
  // The same bytes under another version do not match the records.
  for (const char *version : {"45.7.0.80", "45.7.0.81"}) {
    ASSERT_EQ(run(kBin + "/upfw-pack -o " + dir_ + "/" + version + ".bin --version " + version +
                      " --date 2024/01/15 --ker " + dir_ + "/ker.bin --fs " + dir_ + "/fs.bin 2>&1",
                  &out),
              0)
        << out;
  }
  // Without the ledger the boot knows payloads only from the images named on its command line.
  ASSERT_EQ(unlink((cam_ + "/sim/payloads").c_str()), 0);
  EXPECT_EQ(simcam("boot " + cam_, &out), 1) << out;
  EXPECT_EQ(simcam("boot " + cam_ + " --image " + dir_ + "/45.7.0.81.bin", &out), 1) << out;
  // One matching image is enough among several; --quiet leaves the output empty on success.
  EXPECT_EQ(simcam("boot " + cam_ + " --quiet --image " + dir_ + "/45.7.0.81.bin --image " + dir_ +
                       "/45.7.0.80.bin",
                   &out),
            0)
      << out;
  EXPECT_EQ(out, "");
  // An unreadable image gives status 2, distinct from the 1 of a camera that does not boot.
  EXPECT_EQ(simcam("boot " + cam_ + " --image " + dir_ + "/missing.bin", &out), 2) << out;
}

// The partitions the camera has once: the boot loader must hold a whole boot
// loader of this camera's memory size (the installed one or an image's),
// otherwise nothing starts: no boot counted, no bank started. The AI
// partition is reported as old, new, erased or torn.
TEST_F(SimcamTest, BootLoaderMustBeWholeAndAIPartitionIsReported) {
  // The boot loader is 128 KiB of one byte and the AI payload 40000 bytes of another; the same
  // files go into both images.
  const std::string bld = std::string(128 << 10, '\x5a'), ai = std::string(40000, '\x3c');
  std::ofstream(dir_ + "/bld.bin", std::ios::binary) << bld;
  std::ofstream(dir_ + "/ai.bin", std::ios::binary) << ai;
  std::string out;
  for (const char *slot : {"bld", "bld2"}) {
    ASSERT_EQ(run(kBin + "/upfw-pack -o " + dir_ + "/" + slot + ".img --version 45.7.0.81 --" + slot + " " + dir_ +
                      "/bld.bin --" + slot + "-version " + (slot[3] ? "45.7.3.2" : "45.7.5.2") + " --ai " + dir_ +
                      "/ai.bin 2>&1",
                  &out),
              0)
        << out;
  }
  const std::string installed = "uboot: ver 0x2d070501 size 131072, flash crc ";
  struct row {
    const char *name;
    const char *image;       // --image, "" for none
    const char *part;        // device written, "" for none
    long offset;
    std::string bytes;       // written at offset ("" with an offset: one byte inverted)
    int status;
    std::vector<const char *> texts;
  };
  // Flipping byte 70000 tears the 131072-byte boot loader, while byte 200000 lies behind it.
  // Writing bld's bytes is accepted only when an image names them. The new AI row reports size
  // 40960 while ai.bin holds 40000 bytes. Writing half of the AI bytes over erased flash leaves it
  // neither erased nor a payload.
  const row rows[] = {
      {"as created", "", "", 0, "", 0, {"matches the camera's installed boot loader\nai: erased\nbootable\n"}},
      {"boot loader torn", "", "dev/mtd0", 70000, "", 1,
       {"uboot: holds no known boot loader whole: the boot loader does not start\nai: erased\nnot bootable\n"}},
      {"behind the boot loader", "", "dev/mtd0", 200000, "", 0, {installed.c_str()}},
      {"new boot loader", "bld.img", "dev/mtd0", 0, bld, 0,
       {"uboot: ver 0x2d070502 size 131072, flash crc ", ": matches bld of "}},
      {"boot loader for 512 MiB", "bld2.img", "dev/mtd0", 0, bld, 1,
       {"matches bld2 of ", ", built for another memory size: the boot loader does not start\n"}},
      {"image's boot loader not named", "", "dev/mtd0", 0, bld, 1, {"uboot: holds no known boot loader whole"}},
      {"new AI", "bld.img", "dev/mtd10", 0, ai, 0, {"ai: new (ver 0x2d070051 size 40960, flash crc ", "\nbootable\n"}},
      {"AI torn", "bld.img", "dev/mtd10", 0, ai.substr(0, 20000), 0,
       {"ai: torn (neither erased nor a known payload)\nbootable\n"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ts::remove_tree(cam_);
    // A boot limit plus upgrade_available 1 make a boot that reaches the boot loader count:
    // "bootcount 1, bootlimit 3", which writes the environment and so the trace.
    create({"--bootlimit", "3"});
    ASSERT_EQ(0, run(kBin + "/upfw-env-setvar " + cam_ + " upgrade_available 1", &out)) << out;
    const std::string cmdline = file("proc/cmdline");
    // A row naming a device but no bytes inverts one byte; a row with bytes writes them.
    if (r.part[0] != '\0' && r.bytes.empty()) flip_byte(cam_ + "/" + r.part, r.offset);
    else if (r.part[0] != '\0') write_at(cam_ + "/" + r.part, r.offset, r.bytes);
    ts::write_file(cam_ + "/sim/trace.log", "");
    const std::string image = r.image[0] ? " --image " + dir_ + "/" + r.image : "";
    EXPECT_EQ(simcam("boot " + cam_ + image, &out), r.status) << out;
    for (const char *t : r.texts) EXPECT_NE(out.find(t), std::string::npos) << t << "\n" << out;
    // Without a whole boot loader nothing runs: no boot counted, no kernel started.
    const bool loader_runs = out.find("the boot loader does not start") == std::string::npos;
    EXPECT_EQ(loader_runs, out.find("boot: bootcount 1, bootlimit 3\n") != std::string::npos) << out;
    EXPECT_EQ(loader_runs, !file("sim/trace.log").empty());
    if (!loader_runs) {
      EXPECT_EQ(cmdline, file("proc/cmdline"));
    }
  }
  // The camera's own AI payload, from its ledger, is the old one.
  ts::remove_tree(cam_);
  create({});
  // Adding a ledger row with the AI bytes' CRC makes them the camera's own payload, so it is
  // reported as old with the row's version 0x2d070040 and size 40000.
  write_at(cam_ + "/dev/mtd10", 0, ai);
  char row[96];
  snprintf(row, sizeof row, "ai 0x2d070040 %zu 0x07e8010f 0x%08x\n", ai.size(), crc32(0, ai.data(), ai.size()));
  ts::write_file(cam_ + "/sim/payloads", file("sim/payloads") + row);
  EXPECT_EQ(simcam("boot " + cam_, &out), 0) << out;
  EXPECT_NE(out.find("ai: old (ver 0x2d070040 size 40000, flash crc "), std::string::npos) << out;
}

TEST_F(SimcamTest, CreateRefusesBusyDirectoryAndForceClearsOldMarkers) {
  create({"--ai-update", "--eeprom", "none"});
  simcam_options o;
  simcam_default_options(&o);
  // A second creation without force fails with -1 on the existing camera.
  EXPECT_EQ(simcam_create(cam_.c_str(), &o), -1);
  write_at(cam_ + "/sim/trace.log", 0, "write /dev/mtd4 0x00000000 2048\n");
  std::ofstream(cam_ + "/sim/power_cut_after") << "3\n";
  o.force = 1;
  // Forcing recreates from the defaults in o, not the first call's options. The ai_update marker,
  // the power-cut marker and the trace entry are gone, and the EEPROM is 256 bytes again.
  ASSERT_EQ(simcam_create(cam_.c_str(), &o), 0);
  struct stat st;
  EXPECT_NE(stat((cam_ + "/tmp/ai_update").c_str(), &st), 0);
  EXPECT_NE(stat((cam_ + "/sim/power_cut_after").c_str(), &st), 0);
  EXPECT_EQ(file("sim/trace.log"), "");
  EXPECT_EQ(file("dev/i2c-2").size(), 256u);
}

TEST_F(SimcamTest, CreateMakesTheDirectoryWithItsParents) {
  std::string out;
  const std::string deep = dir_ + "/a/b/cam";
  // The command-line tool creates missing parent directories, unlike a plain mkdir.
  ASSERT_EQ(simcam("create " + deep, &out), 0) << out;
  EXPECT_EQ(read_file(deep + "/sys/class/mtd/mtd0/type"), "nand\n");
  EXPECT_EQ(simcam("boot " + deep + " --quiet", &out), 0) << out;
}

TEST(SimcamParse, RejectsMalformedValues) {
  struct row {
    int (*parse)(const char *, uint32_t *);
    const char *text;
    int rc;
    uint32_t value;
  };
  // Versions take exactly four fields of 0 to 255, or hex. Dates must have a year, a month of 1 to
  // 12 and a day. Sizes take K or M; 8192M (2^33) does not fit in 32 bits.
  const row rows[] = {
      {simcam_parse_version, "45.7.0.80", 0, 0x2d070050},
      {simcam_parse_version, "0x2d070501", 0, 0x2d070501},
      {simcam_parse_version, "45.7.0.256", -1, 0},
      {simcam_parse_version, "45.7.0", -1, 0},
      {simcam_parse_version, "45.7.0.80.1", -1, 0},
      {simcam_parse_date, "2024/1/15", 0, 0x07e8010f},
      {simcam_parse_date, "2024/13/1", -1, 0},
      {simcam_parse_date, "2024/1", -1, 0},
      {simcam_parse_size, "256K", 0, 256u << 10},
      {simcam_parse_size, "3M", 0, 3u << 20},
      {simcam_parse_size, "8192M", -1, 0},
      {simcam_parse_size, "-1", -1, 0},
  };
  for (const row &r : rows) {
    uint32_t v = 0;
    EXPECT_EQ(r.parse(r.text, &v), r.rc) << r.text;
    if (r.rc == 0) {
      EXPECT_EQ(v, r.value) << r.text;
    }
  }
  simcam_options o;
  simcam_default_options(&o);
  // Each pair is rejected by the parser alone: fs9 names no partition, bank 3 does not exist, and
  // --size needs "name:size". One options struct is reused, since a failing parse is checked only
  // for its -1.
  const char *bad[][2] = {{"--bad", "fs9:1"}, {"--page", "4096/224"}, {"--bank", "3"}, {"--size", "ker1"}};
  for (auto &args : bad) {
    char *argv[] = {const_cast<char *>(args[0]), const_cast<char *>(args[1])};
    EXPECT_EQ(simcam_parse_create_args(2, argv, &o), -1) << args[0] << " " << args[1];
  }
}

TEST(SimcamParse, CreateRefusesImpossibleLayouts) {
  // These pass the parser, whose checks are per value, and fail only in simcam_create against the
  // layout. For example, ker1's 1 MiB holds eight 128 KiB blocks, so marking blocks 0 to 7 bad
  // leaves none for its payload.
  const char *cases[][2] = {{"--size", "ker1:100K"}, {"--bad", "cfg:2"}, {"--bad", "ker1:0,1,2,3,4,5,6,7"}};
  for (auto &args : cases) {
    simcam_options o;
    simcam_default_options(&o);
    char *argv[] = {const_cast<char *>(args[0]), const_cast<char *>(args[1])};
    ASSERT_EQ(simcam_parse_create_args(2, argv, &o), 0);
    const std::string tmpl = ts::make_temp_dir("simcam_bad.");
    ASSERT_FALSE(tmpl.empty());
    EXPECT_EQ(simcam_create(tmpl.c_str(), &o), -1) << args[0] << " " << args[1];
    ts::remove_tree(tmpl);
  }
}

}  // namespace
