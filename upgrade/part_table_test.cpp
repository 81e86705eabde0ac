// Partition record text form.
#include <gtest/gtest.h>

#include <cstring>

#include "upgrade/part_table.h"

// The record is written as name, ver, size, date, while the initializer follows the stored order
// name, size, ver, date; every field but the last ends in a tab, and the last ends in a space.
TEST(PartRecordText, FormatsFieldsInStoredOrder) {
  // Fields in memory: name, size, ver, date.
  const part_info r = {"ker2", 2048, 0x2d03020a, 0x07e70c0c};
  char text[128];
  part_info_format(&r, text, sizeof(text));
  EXPECT_STREQ("name:ker2\tver:0x2d03020a\tsize:2048\tdate:0x07e70c0c ", text);

  // Bounded: a small buffer keeps a terminated prefix.
  char small[8];
  // The 8-byte buffer holds seven characters and the terminator, so the text is cut to "name:ke".
  part_info_format(&r, small, sizeof(small));
  EXPECT_STREQ("name:ke", small);
}

// Parsing expects name, ver, size, date in that order and keeps the fields read before the first
// one that fails to scan: "size:x" keeps name and ver, and "size:5" where ver is due keeps only
// the name.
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
    // Filling the record with 0x5A first proves that parse sets every field it does not scan to
    // zero or empty.
    memset(&r, 0x5A, sizeof(r));
    part_info_parse(w.text, &r);
    EXPECT_STREQ(w.name, r.name) << w.text;
    EXPECT_EQ(w.ver, r.ver) << w.text;
    EXPECT_EQ(w.size, r.size) << w.text;
    EXPECT_EQ(w.date, r.date) << w.text;
  }
}

TEST(PartRecordText, FormatThenParseGivesTheRecordBack) {
  // memcmp covers the whole record, name bytes after the terminator included, so parse must leave
  // them zero, as the initializer does; the all-ones size and the 0xfffffffe version must also
  // come back exactly.
  const part_info in = {"rsd", 0xffffffff, 0xfffffffe, 0};
  char text[128];
  part_info_format(&in, text, sizeof(text));
  part_info out;
  part_info_parse(text, &out);
  EXPECT_EQ(0, memcmp(&in, &out, sizeof(in)));
}
