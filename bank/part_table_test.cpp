// Partition records: text form, lookup by name, the table read from the
// environment and the device map from /proc/mtd.
#include <gtest/gtest.h>

#include <cstring>

#include "bank/bank_test_support.h"
#include "bank/part_table.h"

TEST(PartRecordText, FormatsFieldsInStoredOrder) {
  // Fields in memory: name, size, ver, date.
  const part_info r = {"ker2", 2048, 0x2d03020a, 0x07e70c0c};
  char text[128];
  part_info_format(&r, text, sizeof(text));
  EXPECT_STREQ("name:ker2\tver:0x2d03020a\tsize:2048\tdate:0x07e70c0c ", text);

  // Bounded: a small buffer keeps a terminated prefix.
  char small[8];
  part_info_format(&r, small, sizeof(small));
  EXPECT_STREQ("name:ke", small);
}

TEST(PartRecordText, ParsesUpToTheFirstFieldThatDoesNotScan) {
  struct row {
    const char *text;
    const char *name;
    uint32_t ver, size, date;
  } rows[] = {
      {"name:fs2\tver:0x2d080003\tsize:2048\tdate:0x07e70c0c ", "fs2", 0x2d080003, 2048, 0x07e70c0c},
      {"name:fs2 ver:0x2d080003 size:4096 date:0x07e70c0c", "fs2", 0x2d080003, 4096, 0x07e70c0c},
      {"name:uboot\tver:0x2d070501\tsize:x\tdate:0x07e70c0c ", "uboot", 0x2d070501, 0, 0},
      {"name:ai\tsize:5\tver:0x1", "ai", 0, 0, 0},
      {"garbage", "", 0, 0, 0},
      {"", "", 0, 0, 0},
      // A name longer than the field stops the scan: no overflow, no fields.
      {"name:abcdefghijabcdefghijabcdefghijabcdefghij\tver:0x1\tsize:2\tdate:0x3 ",
       "abcdefghijabcdefghijabcdefghija", 0, 0, 0},
  };
  for (const row &w : rows) {
    part_info r;
    memset(&r, 0x5A, sizeof(r));
    part_info_parse(w.text, &r);
    EXPECT_STREQ(w.name, r.name) << w.text;
    EXPECT_EQ(w.ver, r.ver) << w.text;
    EXPECT_EQ(w.size, r.size) << w.text;
    EXPECT_EQ(w.date, r.date) << w.text;
  }
}

TEST(PartRecordText, FormatThenParseGivesTheRecordBack) {
  const part_info in = {"rsd", 0xffffffff, 0xfffffffe, 0};
  char text[128];
  part_info_format(&in, text, sizeof(text));
  part_info out;
  part_info_parse(text, &out);
  EXPECT_EQ(0, memcmp(&in, &out, sizeof(in)));
}

TEST(PartIndex, ExactNamesOfTheElevenPartitions) {
  for (int i = 0; i < PART_COUNT; i++) EXPECT_EQ(i, part_index_of(part_names[i], 32)) << part_names[i];
  for (const char *other : {"all", "", "fs", "ker12", "FS1", "uboot "}) EXPECT_EQ(-1, part_index_of(other, 32)) << other;
  // A name that fills its field has no terminator: only the field counts.
  const char field[3] = {'f', 's', '1'};
  EXPECT_EQ(PART_FS1, part_index_of(field, sizeof(field)));
}

// One line of /proc/mtd (or a piece of a line longer than the reader's
// buffer): a line that ends in the partition's quoted name gives the MTD
// name, what comes before the first colon or line end, cut to its buffer.
// A line whose name only holds the partition's is another partition.
TEST(MtdLine, NameBeforeTheColonOfALineThatEndsInTheQuotedPartition) {
  struct row {
    const char *line, *name;
    bool found;
    const char *mtd;
  } rows[] = {
      {"mtd5: 00200000 00020000 \"fs1\"\n", "fs1", true, "mtd5"},
      {"mtd5: 00200000 00020000 \"fs1\"\n", "fs2", false, "before"},
      {"mtd12 no colon \"fs1\"\n", "fs1", true, "mtd12 no colon \"fs1\""},
      {"mtd5: 00200000 00020000 \"fs1\"", "fs1", true, "mtd5"},  // a piece without a line end
      {": \"fs1\"\n", "fs1", true, ""},
      {"mtd0123456789012345678901234567890123456789: \"ai\"\n", "ai", true, "mtd0123456789012345678901234567"},
      {"mtd2: 00020000 00020000 \"uboot_ker2\"\n", "ker2", false, "before"},
      {"mtd2: 00020000 00020000 \"ker22\"\n", "ker2", false, "before"},
      {"mtd12: 00100000 00020000 \"maint\"\n", "ai", false, "before"},
      {"mtd7: 00100000 00020000 \"a \"ker2\" b\"\n", "ker2", false, "before"},
      {"mtd4: 00100000 00020000 ker2\n", "ker2", false, "before"},
      {"mtd4: 00100000 00020000 \"ker2\n", "ker2", false, "before"},
      {"\"ker2\"\n", "ker2", false, "before"},
      {"mtd4: 00100000 00020000 \"\"\n", "", false, "before"},
  };
  for (const row &w : rows) {
    char mtd[32] = "before";
    EXPECT_EQ(w.found, mtd_line_device(w.line, w.name, mtd, sizeof mtd)) << w.line;
    EXPECT_STREQ(w.mtd, mtd) << w.line;
  }
}

// Device nodes from /proc/mtd: the line that ends in the partition's quoted
// name gives the MTD name before its colon; partitions whose names hold
// another's ("uboot_ker2", "maint") listed first are passed over; an
// unlisted partition gets "/dev/".
TEST_F(BankCameraTest, DeviceMapFromProcMtd) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make());
  ts::write_file(dir_ + "/proc/mtd",
                  "dev:    size   erasesize  name\n"
                  "mtd0: 00080000 00020000 \"uboot\"\n"
                  "mtd1: 00080000 00020000 \"uboot_ker2\"\n"
                  "mtd3: 00100000 00020000 \"ker1\"\n"
                  "mtd4: 00100000 00020000 \"ker2\"\n"
                  "mtd12: 00100000 00020000 \"maint\"\n"
                  "mtd5: 00200000 00020000 \"fs1\"\n"
                  "mtd10: 00100000 00020000 \"ai\"\n");
  mtd_entry map[PART_COUNT];
  memset(map, 0x5A, sizeof(map));
  ASSERT_EQ(0, get_mtd_info(map));
  const char *want[PART_COUNT] = {"/dev/mtd0", "/dev/", "/dev/", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5",
                                  "/dev/",     "/dev/", "/dev/", "/dev/",     "/dev/mtd10"};
  for (int i = 0; i < PART_COUNT; i++) {
    EXPECT_STREQ(part_names[i], map[i].name);
    EXPECT_STREQ(want[i], map[i].dev) << part_names[i];
  }
  // One pipeline per partition, the command ending in a blank and a line end.
  std::vector<std::string> want_cmds, cmds;
  for (int i = 0; i < PART_COUNT; i++) want_cmds.push_back("cat " + dir_ + "/proc/mtd | grep " + part_names[i] + " ");
  for (const std::string &c : ts::trace_lines(dir_, "shell cat "))
    cmds.push_back(c.substr(6));
  EXPECT_EQ(want_cmds, cmds);
}

TEST_F(BankCameraTest, EmptyEnvironmentGivesZeroRecords) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make({"--no-records"}));
  ptb t;
  memset(&t, 0x5A, sizeof(t));
  ASSERT_EQ(0, flprog_get_part_table(&t));
  const part_info zero = {};
  for (int i = 0; i < PART_COUNT; i++) EXPECT_EQ(0, memcmp(&zero, &t.records[i], sizeof(zero))) << part_names[i];
  EXPECT_STREQ(hs_getenv("bootargs"), t.bootargs);
  EXPECT_STREQ(hs_getenv("bootcmd"), t.bootcmd);

  // The stored text of a record, under the record's name.
  part_info r = {"fs2", 2048, 0x2d080003, 0x07e70c0c};
  ASSERT_EQ(0, part_info_store(&r));
  EXPECT_STREQ("name:fs2\tver:0x2d080003\tsize:2048\tdate:0x07e70c0c ", hs_getenv("fs2"));
}
