// Bank switch of the boot settings, the static-IP cut and the AI type value.
#include <gtest/gtest.h>

#include <cstring>

#include "upgrade/update_run.h"

TEST(BankSwitch, EditsTheOtherBankOrRefuses) {
  struct row {
    int cur;
    const char *bootargs, *bootcmd;
    int result;
    const char *want_args, *want_cmd;
  } rows[] = {
      {1, "console=x ubi.mtd=fs1 root=ubi0:rootfs", "nand read 0x42000000 ker1 0x400000; bootm",
       0, "console=x ubi.mtd=fs2 root=ubi0:rootfs", "nand read 0x42000000 ker2 0x400000; bootm"},
      {2, "ubi.mtd=fs2 rootfstype=ubifs", "nand read 0x42000000 ker2 0x400000",
       0, "ubi.mtd=fs1 rootfstype=ubifs", "nand read 0x42000000 ker1 0x400000"},
      // The kernel digit is set whatever bank it named.
      {1, "ubi.mtd=fs1", "nand read ker2", 0, "ubi.mtd=fs2", "nand read ker2"},
      // Only "ker1" or "ker2" is the kernel partition: "kernel" before it
      // stays (it became "ker2el" once, while ker1 still loaded), and a
      // bootcmd without one is refused as one without "ker".
      {1, "ubi.mtd=fs1", "kernel=a; nand read 0x42000000 ker1 0x400000", 0, "ubi.mtd=fs2",
       "kernel=a; nand read 0x42000000 ker2 0x400000"},
      {1, "ubi.mtd=fs1", "nand read ker9", -4, "ubi.mtd=fs2", "nand read ker9"},
      {1, "ubi.mtd=fs1", "nand read 0x42000000 kernel 0x400000", -4, "ubi.mtd=fs2",
       "nand read 0x42000000 kernel 0x400000"},
      // Only the first "=fs" counts.
      {1, "a=fs1 b=fs2", "ker1", 0, "a=fs2 b=fs2", "ker2"},
      // The fs digit does not name the running bank.
      {1, "ubi.mtd=fs2", "ker1", -10, "ubi.mtd=fs2", "ker1"},
      {2, "ubi.mtd=fs1", "ker2", -10, "ubi.mtd=fs1", "ker2"},
      {-1, "ubi.mtd=fs1", "ker1", -10, "ubi.mtd=fs1", "ker1"},
      {1, "root=/dev/nfs ubi.mtd=fs", "ker1", -10, "root=/dev/nfs ubi.mtd=fs", "ker1"},
      // NFS boot: no "=fs" at all.
      {1, "root=/dev/nfs nfsroot=1.2.3.4:/x", "ker1", -4, "root=/dev/nfs nfsroot=1.2.3.4:/x", "ker1"},
      {1, "ubi.mtd=fs1", "bootm 0x42000000", -4, "ubi.mtd=fs2", "bootm 0x42000000"},
      {1, "ubi.mtd=fs1", "", -4, "ubi.mtd=fs2", ""},
  };
  for (const row &w : rows) {
    ptb t = {};
    strcpy(t.bootargs, w.bootargs);
    strcpy(t.bootcmd, w.bootcmd);
    EXPECT_EQ(w.result, switch_boot_bank(&t, w.cur)) << w.bootargs << " | " << w.bootcmd;
    EXPECT_STREQ(w.want_args, t.bootargs);
    EXPECT_STREQ(w.want_cmd, t.bootcmd);
  }
}

TEST(BankSwitch, SettingsThatFillTheirFieldsStayTerminated) {
  ptb t = {};
  memset(t.bootargs, 'a', 511);
  memcpy(t.bootargs + 500, "ubi.mtd=fs1", 11);
  memset(t.bootcmd, 'b', 511);
  memcpy(t.bootcmd + 507, "ker1", 4);
  ASSERT_EQ(0, switch_boot_bank(&t, 1));
  EXPECT_EQ('2', t.bootargs[510]);
  EXPECT_EQ('2', t.bootcmd[510]);
  EXPECT_EQ('\0', t.bootcmd[511]);

  // "ker" in the last three places names no kernel partition: refused.
  memset(t.bootcmd, 'b', 511);
  memcpy(t.bootcmd + 508, "ker", 3);
  t.bootargs[510] = '1';
  EXPECT_EQ(-4, switch_boot_bank(&t, 1));
  EXPECT_EQ('\0', t.bootcmd[511]);
  EXPECT_EQ(511u, strlen(t.bootcmd));
}

TEST(StaticIpCut, RemovesTheIpSettingUpToTheNextBlank) {
  struct row {
    const char *in, *out;
  } rows[] = {
      {"console=x ip=a:b:c root=y", "console=x root=y"},
      {"console=x ip=1.2.3.4:::255.255.255.0 ip=5 root=y", "console=x ip=5 root=y"},
      {"console=x ip=a:b:c", "console=x ip=a:b:c"},  // no blank after it: unchanged
      {"console=x root=y", "console=x root=y"},
      {"ip=a:b console=x", "ip=a:b console=x"},  // needs the leading blank
      {"a  ip=x  b", "a   b"},  // the cut starts at the blank just before "ip="
  };
  for (const row &w : rows) {
    char bootargs[512];
    strcpy(bootargs, w.in);
    cut_static_ip(bootargs);
    EXPECT_STREQ(w.out, bootargs) << w.in;
  }
}

TEST(AiTypeValue, BitOfTheTypeNumberOrZero) {
  struct row {
    const char *text;
    uint64_t value;
  } rows[] = {
      {"", 1},          {"0", 1},          {"4", 0x10},     {"4\n", 0x10},
      {" 7", 0x80},     {"63", 1ULL << 63}, {"64", 0},      {"200", 0},
      {"-1", 0},        {"abc", 1},        {"99999999999999999999999", 0},
      {"12abc", 0x1000},
  };
  for (const row &w : rows) EXPECT_EQ(w.value, ai_type_value(w.text)) << '"' << w.text << '"';
}
