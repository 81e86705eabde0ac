// Whole update runs on sim cameras: bank switch, slot selection, composed
// failure codes, refusals of bad input before any flash traffic, and the
// flash traffic of one update.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "upgrade/upgrade_test_support.h"
#include "upgrade/sysprep.h"
#include "install/install_plan.h"
#include "upgrade/update_run.h"

namespace {

constexpr uint32_t KiB = 1024;
constexpr size_t ker_size = 300 * KiB + 100;  // packed to whole 2048-byte pages
constexpr size_t fs_size = 700 * KiB;

class RunTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hs_env_close();
    kit::remove_tree(dir_);
  }
  // A camera, payload files ker.bin, fs.bin, bld.bin, ai.bin beside it, and
  // an image packed from `args` (or the default kernel + fs image).
  bool make(const std::string &options = "", const std::string &args = "") {
    dir_ = kit::camera(options);
    if (dir_.empty()) return false;
    kit::write_file(dir_ + "/ker.bin", kit::payload(ker_size, 11));
    kit::write_file(dir_ + "/fs.bin", kit::payload(fs_size, 12));
    kit::write_file(dir_ + "/bld.bin", kit::payload(100 * KiB, 13));
    kit::write_file(dir_ + "/ai.bin", kit::payload(50 * KiB, 14));
    image_ = pack(args.empty() ? "--ker ker.bin --fs fs.bin" : args);
    if (image_.empty() || !kit::use_camera(dir_)) return false;
    kit::clear_trace(dir_);
    return true;
  }
  std::string pack(const std::string &args, const char *name = "update.bin") {
    // The camera's AI type is 4: images carry its mask unless a test says.
    const char *mask = args.find("--ai-mask") == std::string::npos ? "--ai-mask 0x10 " : "";
    return kit::pack(dir_, name, "--version 45.7.0.81 --date 2024/3/1 " + std::string(mask) + with_dir(args));
  }
  // Payload file names in args are beside the camera.
  std::string with_dir(const std::string &args) {
    std::string out, word;
    std::stringstream s(args);
    while (s >> word) out += (word.size() > 4 && word.compare(word.size() - 4, 4, ".bin") == 0 ? dir_ + "/" + word : word) + " ";
    return out;
  }
  int run_update(const std::string &image) {
    plat_set_literal_path(image.c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int r = UPFW_run_update(image.c_str());
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return r;
  }
  int run_update() { return run_update(image_); }
  // Variables as the boot loader finds them on flash.
  std::string env_on_flash(const char *name) {
    hs_env_close();
    EXPECT_EQ(0, hs_env_open());
    const char *v = hs_getenv(name);
    return v ? v : "(none)";
  }
  long flash_changes(const kit::traffic &t) {
    long n = 0;
    for (const auto &kv : t.writes) n += kv.second;
    for (const auto &kv : t.erases) n += kv.second;
    return n;
  }
  bool boots() {
    std::string out;
    int st = kit::run(kit::bin("upfw-simcam") + " boot " + dir_ + " --image " + image_, &out);
    if (st != 0) ADD_FAILURE() << out;
    return st == 0;
  }
  std::string dir_, image_, out_, err_;
};

}  // namespace

TEST_F(RunTest, WritesTheOtherBankAndSwitchesToItLast) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *options;
    int bank;
    uint32_t erase;
    long ker_bad, fs_bad;
  } rows[] = {
      {"--bank 1", 1, 128 * KiB, 0, 0},
      {"--bank 2", 2, 128 * KiB, 0, 0},
      {"--bank 1 --bad ker2:1 --bad fs2:2,3", 1, 128 * KiB, 1, 2},
      {"--bank 2 --bad ker1:0 --bad fs1:15", 2, 128 * KiB, 1, 1},
      {"--bank 2 --page 4096/200", 2, 256 * KiB, 0, 0},
      {"--bank 1 --page 2048/128", 1, 128 * KiB, 0, 0},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.options);
    ASSERT_TRUE(make(w.options));
    const char *ker_dev = w.bank == 1 ? "/dev/mtd4" : "/dev/mtd3";
    const char *fs_dev = w.bank == 1 ? "/dev/mtd6" : "/dev/mtd5";
    const std::string running_ker = kit::read_file(dir_ + (w.bank == 1 ? "/dev/mtd3" : "/dev/mtd4"));
    const std::string running_fs = kit::read_file(dir_ + (w.bank == 1 ? "/dev/mtd5" : "/dev/mtd6"));
    ASSERT_EQ(0, run_update()) << err_;
    EXPECT_NE(std::string::npos, out_.find(w.bank == 1 ? "  current is fs1 \n" : "  current is fs2 \n"));
    // The run's banners are printed as lines: their own line end and one more.
    EXPECT_NE(std::string::npos, out_.find("\n\nstart UPFW_run_update\n\nVerify image "));
    const std::string end = "\n\n end UPFW_run_update \n\n";
    EXPECT_EQ(out_.size() - end.size(), out_.rfind(end));

    const std::string other = w.bank == 1 ? "2" : "1";
    EXPECT_NE(std::string::npos, env_on_flash("bootargs").find("ubi.mtd=fs" + other));
    EXPECT_NE(std::string::npos, env_on_flash("bootcmd").find("ker" + other));
    EXPECT_EQ("name:ker" + other + "\tver:0x2d070051\tsize:" + std::to_string((ker_size + 2047) / 2048 * 2048) +
                  "\tdate:0x07e80301 ",
              env_on_flash(("ker" + other).c_str()));
    EXPECT_EQ("name:fs" + other + "\tver:0x2d070051\tsize:" + std::to_string(fs_size) + "\tdate:0x07e80301 ",
              env_on_flash(("fs" + other).c_str()));
    EXPECT_TRUE(boots());
    // The running bank is untouched.
    EXPECT_TRUE(running_ker == kit::read_file(dir_ + (w.bank == 1 ? "/dev/mtd3" : "/dev/mtd4")));
    EXPECT_TRUE(running_fs == kit::read_file(dir_ + (w.bank == 1 ? "/dev/mtd5" : "/dev/mtd6")));

    // Traffic: every payload page written once and read back once, each
    // target erased once, three environment write-backs (two records and
    // the bank switch); nothing else on flash.
    kit::traffic t = kit::count_trace(dir_, w.erase);
    const uint32_t page = w.erase == 256 * KiB ? 4096 : 2048;
    const long ker_pages = (long)(((ker_size + 2047) / 2048 * 2048 + page - 1) / page);
    const long fs_pages = (long)((fs_size + page - 1) / page);
    EXPECT_EQ(ker_pages, t.writes[ker_dev]);
    EXPECT_EQ(ker_pages, t.reads[ker_dev]);
    EXPECT_EQ(fs_pages, t.writes[fs_dev]);
    EXPECT_EQ(fs_pages, t.reads[fs_dev]);
    EXPECT_EQ((long)(1024 * KiB / w.erase) - w.ker_bad, t.erased_blocks[ker_dev]);
    EXPECT_EQ((long)(2048 * KiB / w.erase) - w.fs_bad, t.erased_blocks[fs_dev]);
    EXPECT_EQ(3, t.env_writebacks);
    long other_writes = 0;
    for (const auto &kv : t.writes)
      if (kv.first != ker_dev && kv.first != fs_dev && kv.first != "/dev/mtd1" && kv.first != "/dev/mtd2")
        other_writes += kv.second;
    EXPECT_EQ(0, other_writes);
    printf("[ traffic  ] %s: %s %ld pages written, %ld read; %s %ld written, %ld read; blocks erased %ld + %ld; "
           "environment write-backs %ld\n",
           w.options, ker_dev, t.writes[ker_dev], t.reads[ker_dev], fs_dev, t.writes[fs_dev], t.reads[fs_dev],
           t.erased_blocks[ker_dev], t.erased_blocks[fs_dev], t.env_writebacks);
    hs_env_close();
    kit::remove_tree(dir_);
  }
}

TEST_F(RunTest, ProgressLogOfASuccessfulAndOfAFailedRun) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make());
  ASSERT_EQ(0, run_update());
  EXPECT_EQ("ker2:begin write\nker2:end write\nfs2:begin write\nfs2:end write\n",
            kit::read_file(dir_ + "/mnt/nand/upfw_prog.log"));
  hs_env_close();
  kit::remove_tree(dir_);

  ASSERT_TRUE(make());
  kit::write_file(dir_ + "/sys/class/mtd/mtd6/oobsize", "224");
  // The fit test asks every partition before the first erase: nothing is
  // written, so the progress log stays empty.
  ASSERT_EQ(0xC04, run_update());
  EXPECT_EQ("", kit::read_file(dir_ + "/mnt/nand/upfw_prog.log"));
  EXPECT_FALSE(kit::exists(dir_ + "/mnt/nand/upfw.log"));
}

// Failures of one slot come back with the cause and the slot; the boot
// settings keep naming the running bank.
TEST_F(RunTest, SlotFailuresAreComposedWithTheSlotBit) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *name;
    const char *oobsize_dev;  // device whose spare size is made unknown
    bool fs2_zeroed_and_no_erase;
    const char *faults;
    int result;
  } rows[] = {
      {"kernel geometry", "mtd4", false, "", 0xA04},
      {"fs geometry", "mtd6", false, "", 0xC04},
      {"kernel page write", "", false, "write /dev/mtd4 *\n", 0xA0A},
      {"fs read-back", "", false, "read /dev/mtd6 *\n", 0x40C},
      // An erase that leaves fs2 programmed: the pages written over it AND
      // with the old bits and the read-back differs.
      {"fs check", "", true, "", 0x40E},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(make());
    const std::string bootargs = env_on_flash("bootargs"), bootcmd = env_on_flash("bootcmd");
    if (*w.oobsize_dev) kit::write_file(dir_ + "/sys/class/mtd/" + w.oobsize_dev + "/oobsize", "224");
    if (w.fs2_zeroed_and_no_erase) {
      kit::write_file(dir_ + "/dev/mtd6", std::string(2048 * KiB, '\0'));
      kit::replace_program(dir_ + "/usr/sbin/flash_erase", "#!/bin/sh\nexit 0\n");
    }
    kit::write_file(dir_ + "/sim/faults", w.faults);
    ASSERT_TRUE(kit::use_camera(dir_));
    EXPECT_EQ(w.result, run_update()) << err_;
    unlink((dir_ + "/sim/faults").c_str());
    EXPECT_EQ(bootargs, env_on_flash("bootargs"));
    EXPECT_EQ(bootcmd, env_on_flash("bootcmd"));
    EXPECT_TRUE(boots());
    hs_env_close();
    kit::remove_tree(dir_);
  }
}

TEST_F(RunTest, BootLoaderOfThisMemoryVariantAndNotOlder) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *camera_uboot;
    const char *args;
    uint32_t written_version;  // 0: boot loader not written
  } rows[] = {
      {"0x2d070501", "--bld-version 0x2d070501", 0x2d070501},  // equal: written again
      {"0x2d070501", "--bld-version 0x2d070502", 0x2d070502},
      {"0x2d070501", "--bld-version 0x2d070500", 0},
      {"0x2d070501", "--bld-version 0x2d070301", 0},  // 512 MiB build on a 1 GiB camera
      {"0x2d070301", "--bld-version 0x2d070501 --bld2-version 0x2d070302", 0x2d070302},
      {"0x2d070301", "--bld-version 0x2d070501 --bld2-version 0x2d070300", 0},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::string(w.camera_uboot) + " " + w.args);
    const bool bld2 = strstr(w.args, "bld2") != nullptr;
    ASSERT_TRUE(make(std::string("--uboot-version ") + w.camera_uboot,
                     std::string("--ker ker.bin --fs fs.bin --bld bld.bin ") + (bld2 ? "--bld2 bld.bin " : "") +
                         w.args));
    ASSERT_EQ(0, run_update()) << err_;
    kit::traffic t = kit::count_trace(dir_);
    if (w.written_version) {
      EXPECT_EQ(4, t.erased_blocks["/dev/mtd0"]);
      EXPECT_EQ(64, t.writes["/dev/mtd0"]);  // one 128 KiB padded build
      char ver[16];
      snprintf(ver, sizeof(ver), "0x%08x", w.written_version);
      EXPECT_NE(std::string::npos, env_on_flash("uboot").find(std::string("name:uboot\tver:") + ver));
    } else {
      EXPECT_EQ(0, t.erases["/dev/mtd0"] + t.writes["/dev/mtd0"]);
    }
    hs_env_close();
    kit::remove_tree(dir_);
  }
}

TEST_F(RunTest, AiPartitionSelection) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *camera;  // options
    const char *args;    // image
    bool selected;
    long record_size;    // -1: no record expected to change
  } rows[] = {
      {"--ai-type 4", "--ai-mask 0x10", false, -1},
      {"--ai-type 4", "--ai-mask 0x10 --ai ai.bin", true, 50 * KiB},
      {"--ai-type 4 --ai-update", "--ai-mask 0x10", true, 0},
      // Mask differs and no AI payload: the partition is erased and left empty.
      {"--ai-type 4", "--ai-mask 0x20", true, 0},
      {"--ai-type none", "--ai-mask 0x1", false, -1},
      {"--ai-type none", "--ai-mask 0x10", true, 0},
      {"--ai-type 64", "--ai-mask 0", false, -1},
      {"--ai-type 64", "--ai-mask 0x10", true, 0},
      {"--ai-type 63", "--ai-mask 0x8000000000000000", false, -1},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::string(w.camera) + " / " + w.args);
    ASSERT_TRUE(make(w.camera, std::string("--ker ker.bin --fs fs.bin ") + w.args));
    ASSERT_EQ(0, run_update()) << err_;
    kit::traffic t = kit::count_trace(dir_);
    EXPECT_EQ(w.selected, t.erases["/dev/mtd10"] > 0);
    const std::string record = env_on_flash("ai");
    if (w.record_size >= 0) {
      EXPECT_NE(std::string::npos, record.find("\tsize:" + std::to_string(w.record_size) + "\t")) << record;
    } else {
      EXPECT_EQ("(none)", record);
    }
    if (w.selected && w.record_size == 0) {
      EXPECT_TRUE(std::string(1024 * KiB, '\xff') == kit::read_file(dir_ + "/dev/mtd10"));
    }
    hs_env_close();
    kit::remove_tree(dir_);
  }
}

// Bad input is refused with its code before any flash traffic.
TEST_F(RunTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  UPFW_SKIP_WITHOUT_SIM();
  enum edit { NONE, CMDLINE, BOOTARGS, BOOTCMD, TRUNCATE, FLIP, NO_IMAGE, SHORT_IMAGE, UNNAMED_CUT };
  struct row {
    const char *name;
    const char *args;  // image; "" = kernel + fs
    edit what;
    std::string value;
    int result;
    const char *message;
  } rows[] = {
      {"fs digit of the other bank", "", BOOTARGS, "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs", -10,
       "unknow fs partition or current fs mismatch bootargs fs!\n"},
      {"NFS boot", "", BOOTARGS, "console=ttyAMA0 root=/dev/nfs", -4, "bootargs not find fs, maybe NFS!\n"},
      {"no bank on the command line", "", CMDLINE, "console=ttyAMA0 root=/dev/nfs", -10, "mismatch"},
      {"no kernel in bootcmd", "", BOOTCMD, "bootm 0x42000000", -4, " bootcmd is null!\n"},
      {"bootargs too long", "", BOOTARGS, "ubi.mtd=fs1 " + std::string(600, 'a'), -4, "too long"},
      {"no kernel slot", "--fs fs.bin", NONE, "", -9, "No filesys image!\n"},
      {"no fs slot", "--ker ker.bin", NONE, "", -10, "No filesys image!\n"},
      {"changed kernel byte", "", FLIP, "ker", -2, "Verify update firmware faild!\n"},
      {"changed fs byte", "", FLIP, "fs", -2, "Verify update firmware faild!\n"},
      {"changed ai byte", "--ker ker.bin --fs fs.bin --ai ai.bin", FLIP, "ai", -2, "check_img_crc"},
      {"changed boot loader byte", "--ker ker.bin --fs fs.bin --bld bld.bin", FLIP, "bld", -2, "check_img_crc"},
      {"image cut short", "", TRUNCATE, "", -2, "Verify update firmware faild!\n"},
      {"image missing", "", NO_IMAGE, "", -2, "Verify update firmware faild!\n"},
      {"image shorter than its header", "", SHORT_IMAGE, "", -2, "is no valid image"},
      // An unnamed slot is not verified by its CRC-32: without the check
      // before the erases the kernel went in and the fs partition was
      // erased before the writer met the image's end.
      {"unnamed fs slot cut short", "", UNNAMED_CUT, "", NAND_IMAGE_READ_FAILED | RUN_WRITE_FAILED | RUN_SLOT_FILESYS,
       "The fs payload runs past the end of the image!\n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(make("", w.args));
    if (w.what == CMDLINE) kit::write_file(dir_ + "/proc/cmdline", w.value + "\n");
    if (w.what == BOOTARGS) {
      ASSERT_EQ(0, hs_setenv("bootargs", w.value.c_str()));
    }
    if (w.what == BOOTCMD) {
      ASSERT_EQ(0, hs_setenv("bootcmd", w.value.c_str()));
    }
    std::string image = kit::read_file(image_);
    if (w.what == FLIP) {
      const std::string payload = kit::read_file(dir_ + "/" + w.value + ".bin");
      size_t at = image.find(payload.substr(0, 64));
      ASSERT_NE(std::string::npos, at);
      image[at + payload.size() / 2] ^= 0x40;
    }
    if (w.what == TRUNCATE || w.what == UNNAMED_CUT) image.resize(image.size() - 4096);
    if (w.what == UNNAMED_CUT) image.replace(UPFW_FS * 80 + 24, UPFW_SLOT_NAME_SIZE, UPFW_SLOT_NAME_SIZE, '\0');
    if (w.what == SHORT_IMAGE) image.resize(2047);
    kit::write_file(image_, image);
    if (w.what == NO_IMAGE) unlink(image_.c_str());
    kit::clear_trace(dir_);
    EXPECT_EQ(w.result, run_update());
    EXPECT_NE(std::string::npos, err_.find(w.message)) << err_;
    EXPECT_EQ(0, flash_changes(kit::count_trace(dir_)));
    hs_env_close();
    kit::remove_tree(dir_);
  }
}

TEST_F(RunTest, OddCommandLinesAndDeviceLists) {
  UPFW_SKIP_WITHOUT_SIM();
  // Both banks named: the first rule (fs1) wins and the update goes to bank 2.
  ASSERT_TRUE(make());
  kit::write_file(dir_ + "/proc/cmdline", "ubi.mtd=fs2 ubi.mtd=fs1 root=ubi0:rootfs\n");
  EXPECT_EQ(0, run_update()) << err_;
  EXPECT_NE(std::string::npos, env_on_flash("bootcmd").find("ker2"));
  hs_env_close();
  kit::remove_tree(dir_);

  // The kernel's partition missing from /proc/mtd: its device does not open.
  ASSERT_TRUE(make());
  std::string mtd;
  for (const std::string &l : kit::lines(kit::read_file(dir_ + "/proc/mtd")))
    if (l.find("ker2") == std::string::npos) mtd += l + "\n";
  kit::write_file(dir_ + "/proc/mtd", mtd);
  EXPECT_EQ(0xA02, run_update());
  EXPECT_NE(std::string::npos, err_.find("open flash: Is a directory\n"));
  EXPECT_EQ(0, flash_changes(kit::count_trace(dir_)));
  hs_env_close();
  kit::remove_tree(dir_);

  // No /proc/mtd at all: the same.
  ASSERT_TRUE(make());
  unlink((dir_ + "/proc/mtd").c_str());
  EXPECT_EQ(0xA02, run_update());
  EXPECT_EQ(0, flash_changes(kit::count_trace(dir_)));
}

TEST_F(RunTest, RecordsThatDoNotParseAndFullLengthBootSettings) {
  UPFW_SKIP_WITHOUT_SIM();
  // An unreadable boot-loader record: no boot loader matches it.
  ASSERT_TRUE(make("", "--ker ker.bin --fs fs.bin --bld bld.bin --bld-version 0x2d070502"));
  ASSERT_EQ(0, hs_setenv("uboot", "name:\x01garbage"));
  ASSERT_EQ(0, hs_setenv("ker1", "nonsense"));
  kit::clear_trace(dir_);
  EXPECT_EQ(0, run_update()) << err_;
  EXPECT_EQ(0, kit::count_trace(dir_).writes["/dev/mtd0"]);
  hs_env_close();
  kit::remove_tree(dir_);

  // 511-character boot settings fit their fields and go back whole.
  ASSERT_TRUE(make());
  std::string args = "console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw ";
  args += std::string(511 - args.size(), 'x');
  std::string cmd = "nand read 0x42000000 ker1 0x400000; ";
  cmd += std::string(511 - cmd.size(), 'y');
  ASSERT_EQ(0, hs_setenv("bootargs", args.c_str()));
  ASSERT_EQ(0, hs_setenv("bootcmd", cmd.c_str()));
  ASSERT_EQ(0, run_update()) << err_;
  args[args.find("fs1") + 2] = '2';
  cmd[cmd.find("ker1") + 3] = '2';
  EXPECT_EQ(args, env_on_flash("bootargs"));
  EXPECT_EQ(cmd, env_on_flash("bootcmd"));
}

TEST_F(RunTest, RecordIsStoredUnderTheWrittenPartitionsName) {
  UPFW_SKIP_WITHOUT_SIM();
  // A record whose text names another partition: the new fs2 record must
  // not overwrite the running bank's fs1 record (fuzz_update found it).
  ASSERT_TRUE(make());
  const std::string fs1 = env_on_flash("fs1");
  ASSERT_EQ(0, hs_setenv("fs2", "name:fs1\tver:0x2d070040\tsize:4096\tdate:0x07e7010f "));
  ASSERT_EQ(0, run_update()) << err_;
  EXPECT_EQ(fs1, env_on_flash("fs1"));
  part_info rec{};
  part_info_parse(env_on_flash("fs2").c_str(), &rec);
  EXPECT_STREQ("fs2", rec.name);
  EXPECT_EQ(0x2d070051u, rec.ver);
}

TEST_F(RunTest, StaticIpIsCutFromTheNewBootArguments) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make());
  ASSERT_EQ(0, hs_setenv("bootargs", "console=ttyAMA0 ip=10.0.0.2:::255.0.0.0 ubi.mtd=fs1 root=ubi0:rootfs"));
  ASSERT_EQ(0, run_update()) << err_;
  EXPECT_EQ("console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs", env_on_flash("bootargs"));
}

// The bank switch is one environment write-back with bootargs and then
// bootcmd at the end of the list; empty settings are not written.
TEST_F(RunTest, BootSettingsGoBackInOneWriteBack) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *bootargs, *bootcmd;
    long writebacks;
    const char *last_lines;
  } rows[] = {
      {"ubi.mtd=fs2", "nand read ker2", 1, "bootargs=ubi.mtd=fs2\nbootcmd=nand read ker2\n"},
      {"ubi.mtd=fs2", "", 1, "bootargs=ubi.mtd=fs2\n"},
      {"", "nand read ker2", 1, "bootcmd=nand read ker2\n"},
      {"", "", 0, ""},
  };
  ASSERT_TRUE(make());
  for (const row &w : rows) {
    SCOPED_TRACE(std::string(w.bootargs) + " | " + w.bootcmd);
    ptb t = {};
    snprintf(t.bootargs, sizeof(t.bootargs), "%s", w.bootargs);
    snprintf(t.bootcmd, sizeof(t.bootcmd), "%s", w.bootcmd);
    kit::clear_trace(dir_);
    EXPECT_EQ(0, set_boot_args(&t));
    EXPECT_EQ(w.writebacks, kit::count_trace(dir_).env_writebacks);
    hs_env_close();
    ASSERT_EQ(0, hs_env_open());
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, hs_printenv());
    const std::string all = testing::internal::GetCapturedStdout();
    const std::string last = w.last_lines;
    EXPECT_EQ(last, all.substr(all.size() - last.size())) << all;
  }
}

// What one run prints, step by step, and the shell commands around the
// partition writes: the AI release first, then a cache drop and sync before
// every write and before every read-back.
TEST_F(RunTest, ConsoleTextAndShellCommandsOfOneRun) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make("--uboot-version 0x2d070501"));
  ASSERT_EQ(0, run_update()) << err_;
  const char *const steps[] = {
      "Get old ptb information!\nGet mtd device information!\n  current is fs1 \n  current is ker1 \n"
      "bootcmd do not have ip\n1111start to check UPFW_BLD===(0, 0, 0, 5)\n"
      "ai_val=10, *ai_upfw_val=10, xor=0\n====== mnt_dir:[",
      "Update ker2 partition:[2]\ndev \t    = /dev/mtd4\noffset   = 0x00000800\n"
      "size\t    = 0x0004B800 (302 K)\naddr\t    = 0x00000000\nflag\t    = 0x00000000\n"
      "date\t    = 2024/3/1\n\nversion = 45.7.0.81\n\nnand_flash_write_file===\nimage_length = 0x0004b800\n"
      "image_crc = 0x",
      "Update fs2 partition:[3]\ndev \t    = /dev/mtd6\noffset   = 0x0004C000\n"
      "size\t    = 0x000AF000 (700 K)\n",
      "\n\n end UPFW_run_update \n\n",
  };
  size_t at = 0;
  for (const char *step : steps) {
    size_t found = out_.find(step, at);
    ASSERT_NE(std::string::npos, found) << "missing after " << at << ": " << step << "\n" << out_;
    at = found;
  }
  EXPECT_EQ("", err_);

  // Shell commands apart from the environment's own syncs and the device map.
  std::vector<std::string> cmds;
  const kit::traffic t = kit::count_trace(dir_);
  for (size_t i = 0; i < t.shell.size(); i++) {
    const std::string &c = t.shell[i];
    if (c.rfind("cat ", 0) == 0) continue;
    if (c == "sync") {
      // Only a sync that follows a cache drop is the run's own.
      if (i == 0 || t.shell[i - 1].rfind("echo 3 > ", 0) != 0) continue;
    }
    cmds.push_back(c);
  }
  const std::string drop = "echo 3 > " + dir_ + "/proc/sys/vm/drop_caches";
  const std::vector<std::string> want = {
      "ubidetach -d 1 " + dir_ + "/dev/ubi_ctrl",
      drop, "sync", dir_ + "/usr/sbin/flash_erase " + dir_ + "/dev/mtd4 0 0",
      drop, "sync",
      drop, "sync", dir_ + "/usr/sbin/flash_erase " + dir_ + "/dev/mtd6 0 0",
      drop, "sync",
  };
  EXPECT_EQ(want, cmds);
}
