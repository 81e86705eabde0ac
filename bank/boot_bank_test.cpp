// The boot banks: the running bank, the bank a setting names, the default
// boot arguments and the bank editor in the bank-switch command's manner
// (the update run's manner is tested with the run's own codes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "bank/bank_test_support.h"
#include "bank/boot_bank.h"

TEST(DefaultBootargs, NameTheChosenBank) {
  EXPECT_EQ(94u, strlen(default_bootargs));
  for (size_t i = strlen(default_bootargs); i < sizeof(default_bootargs); i++) ASSERT_EQ('\0', default_bootargs[i]);
  char text[DEFAULT_BOOTARGS_SIZE];
  default_bootargs_for_bank(2, text, sizeof(text));
  EXPECT_STREQ("mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc", text);
  default_bootargs_for_bank(1, text, sizeof(text));
  EXPECT_STREQ(default_bootargs, text);
  // Too small a buffer keeps a terminated prefix and no digit past it.
  char small[12];
  default_bootargs_for_bank(2, small, sizeof(small));
  EXPECT_STREQ("mem=256M co", small);
}

TEST(BankNamed, FirstMarkerThatADigitFollows) {
  struct row {
    const char *text, *marker;
    int bank;
  } rows[] = {
      {"nand read 0x42000000 ker2 0x400000; bootm 0x42000000", "ker", 2},
      {"ubi.mtd=fs1 root=ubi0:rootfs", "=fs", 1},
      {"kernel=x ker1", "ker", 1},  // "kernel" has no digit: the next one counts
      {"a=fs2 b=fs1", "=fs", 2},
      {"root=/dev/nfs", "=fs", -1},
      {"bootm ker", "ker", -1},
      {"", "ker", -1},
  };
  for (const row &w : rows) EXPECT_EQ(w.bank, bank_named(w.text, w.marker)) << w.text;
}

// The bank-switch command's manner: any bank may be named now, and bootargs
// without one is replaced by the default boot arguments.
TEST(BankEdit, AnyBankWithDefaultBootargs) {
  const std::string fs2_default =
      "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";
  struct row {
    int to;
    const char *bootargs, *bootcmd;
    bank_mark fs, ker;
    const char *want_args, *want_cmd;
  } rows[] = {
      {2, "x ubi.mtd=fs1 y", "nand read ker1 0x400000", BANK_MARK_SET, BANK_MARK_SET, "x ubi.mtd=fs2 y",
       "nand read ker2 0x400000"},
      {1, "ubi.mtd=fs1", "ker1", BANK_MARK_SET, BANK_MARK_SET, "ubi.mtd=fs1", "ker1"},
      {2, "console=ttyAMA0 root=/dev/nfs", "ker1", BANK_MARK_SET, BANK_MARK_SET, fs2_default.c_str(), "ker2"},
      // Only a "ker" with a bank digit names the kernel partition: "kernel"
      // before it stays as it is, and a bootcmd without one has no bank.
      {2, "ubi.mtd=fs1", "echo kernel; nand read 0x42000000 ker1 0x400000", BANK_MARK_SET, BANK_MARK_SET,
       "ubi.mtd=fs2", "echo kernel; nand read 0x42000000 ker2 0x400000"},
      {1, "ubi.mtd=fs2", "kernel ker3 ker2", BANK_MARK_SET, BANK_MARK_SET, "ubi.mtd=fs1", "kernel ker3 ker1"},
      {2, "ubi.mtd=fs1", "bootm ker", BANK_MARK_SET, BANK_MARK_MISSING, "ubi.mtd=fs2", "bootm ker"},
      {2, "ubi.mtd=fs1", "nand read kernel", BANK_MARK_SET, BANK_MARK_MISSING, "ubi.mtd=fs2", "nand read kernel"},
      {2, "ubi.mtd=fs1", "bootm 0x42000000", BANK_MARK_SET, BANK_MARK_MISSING, "ubi.mtd=fs2", "bootm 0x42000000"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::string(w.bootargs) + " | " + w.bootcmd);
    ptb t = {};
    strcpy(t.bootargs, w.bootargs);
    strcpy(t.bootcmd, w.bootcmd);
    const bank_edit e = boot_bank_edit(&t, {w.to, 0, true});
    EXPECT_EQ(w.fs, e.fs);
    EXPECT_EQ(w.ker, e.ker);
    EXPECT_STREQ(w.want_args, t.bootargs);
    EXPECT_STREQ(w.want_cmd, t.bootcmd);
  }
}

// A marker in the last places of a full field leaves no room for the digit;
// a refused bootargs leaves bootcmd as it was, yet says what it found there.
TEST(BankEdit, NoRoomForTheDigit) {
  ptb t = {};
  memset(t.bootargs, 'a', 511);
  memcpy(t.bootargs + 508, "=fs", 3);
  strcpy(t.bootcmd, "nand read ker1");
  bank_edit e = boot_bank_edit(&t, {2, 0, true});
  EXPECT_EQ(BANK_MARK_NO_ROOM, e.fs);
  EXPECT_EQ(BANK_MARK_LEFT, e.ker);
  EXPECT_STREQ("nand read ker1", t.bootcmd);
  EXPECT_EQ(511u, strlen(t.bootargs));

  // A "ker" at the field's end has no bank digit: no kernel partition.
  memset(t.bootcmd, 'b', 511);
  memcpy(t.bootcmd + 508, "ker", 3);
  e = boot_bank_edit(&t, {2, 0, true});
  EXPECT_EQ(BANK_MARK_MISSING, e.ker);
  EXPECT_EQ(511u, strlen(t.bootcmd));
}

TEST_F(BankCameraTest, RunningBankFromTheKernelCommandLine) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make());
  struct row {
    const char *cmdline;  // nullptr: no /proc/cmdline
    int bank;
  } rows[] = {
      {"console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs\n", 1},
      {"console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs\n", 2},
      {"ubi.mtd=fs2 ubi.mtd=fs1\n", 1},  // both named: bank 1 wins
      {"console=ttyAMA0 root=/dev/nfs nfsroot=10.0.0.1:/cam\n", -1},
      {"ubi.mtd=fs3\n", -1},
      {nullptr, -1},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.cmdline ? w.cmdline : "(missing)");
    if (w.cmdline)
      ts::write_file(dir_ + "/proc/cmdline", w.cmdline);
    else
      unlink((dir_ + "/proc/cmdline").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.bank, get_current_fs());
    if (w.cmdline) {
      EXPECT_EQ(w.bank, bank_of_cmdline(w.cmdline));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.cmdline == nullptr, err.rfind("open /proc/cmdline: ", 0) == 0) << err;
  }
}

