/*
 * Table-driven checks of each gate rule on its own; every row is traced so that a failure names
 * its input.
 */
#include "compat/gate_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/fwtypes.h"

namespace {

// Builds a version word from its four bytes, the product line at the top and the build at the
// bottom.
uint32_t ver(unsigned line, unsigned major, unsigned variant, unsigned build) {
  return line << 24 | major << 16 | variant << 8 | build;
}

TEST(GateRules, VersionComparisonsIgnoreVariantAndUseWholeBytes) {
  // The rows show that the variant never counts and that bytes compare unsigned: a build of 200
  // stays above 77.
  struct row {
    uint32_t version;
    int major, build;
    bool lt, eq;
  } rows[] = {
      {ver(45, 7, 0, 77), 7, 77, false, true},
      {ver(45, 7, 0, 76), 7, 77, true, false},
      {ver(45, 7, 255, 76), 7, 77, true, false},  // variant never counts
      {ver(45, 6, 0, 200), 7, 77, true, false},
      {ver(45, 8, 0, 0), 7, 77, false, false},
      {ver(45, 7, 0, 200), 7, 77, false, false},  // build bytes above 127 stay large
      {ver(200, 8, 9, 1), 8, 1, false, true},
  };
  for (const row &r : rows) {
    fw_info fw = fw_info_make(r.version, 0);
    SCOPED_TRACE(r.version);
    EXPECT_EQ(fw_version_lt(fw, r.major, r.build), r.lt);
    EXPECT_EQ(fw_version_eq(fw, r.major, r.build), r.eq);
  }
  // A line of 200 and a build of 250 must come back as those positive numbers.
  fw_info fw = fw_info_make(ver(200, 7, 3, 250), date_word(2021, 11, 30));
  EXPECT_EQ(fw.line, 200);
  EXPECT_EQ(fw.variant, 3);
  EXPECT_EQ(fw.build, 250);
  EXPECT_EQ(fw.year, 2021);
  EXPECT_EQ(fw.month, 11);
  EXPECT_EQ(fw.day, 30);
}

TEST(GateRules, EarlyDateAndDateOrder) {
  // 1999/255/255 is no real date yet is early: the year alone decides, being before 2021.
  struct row {
    unsigned y, m, d;
    bool early;
  } rows[] = {
      {2020, 12, 31, true}, {2021, 11, 30, true}, {2021, 12, 1, false}, {2022, 1, 1, false}, {1999, 255, 255, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.y << "/" << r.m << "/" << r.d);
    EXPECT_EQ(fw_date_early(fw_info_make(0, date_word(r.y, r.m, r.d))), r.early);
  }
  // Strictly earlier: the same day is not less than itself.
  EXPECT_TRUE(fw_date_lt(date_word(2022, 5, 22), 2022, 5, 23));
  EXPECT_FALSE(fw_date_lt(date_word(2022, 5, 23), 2022, 5, 23));
  EXPECT_FALSE(fw_date_lt(date_word(2023, 1, 1), 2022, 5, 23));
}

TEST(GateRules, SensorTextMatchesNameWithoutItsLastCharacter) {
  // Only strlen(text) - 1 characters are compared: "imx334" without a line end compares "imx33";
  // "\n" and "x" compare nothing and match; "imx3345\n" reaches the name's NUL and differs.
  struct row {
    const char *text;
    const char *name;
    bool match;
  } rows[] = {
      {"imx334\n", "imx334", true},
      {"imx334", "imx334", true},     // only "imx33" is compared
      {"imx33\n", "imx334", true},    // a leading part of the name
      {"imx3345\n", "imx334", false}, // runs past the name
      {"imx334 \n", "imx334", false},
      {"imx335\n", "imx334", false},
      {"sc200ai\n", "sc200ai", true},
      {"sc200ai\n", "imx334", false},
      {"SC200AI\n", "sc200ai", false},
      {"", "imx334", false},
      {"\n", "imx334", true},  // nothing left to compare: a leading part
      {"x", "sc200ai", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << '"' << r.text << "\" vs " << r.name);
    EXPECT_EQ(sensor_matches(r.text, r.name), r.match);
  }
  // A full 32-byte text with no line end, in a 33-byte buffer.
  char text[33] = {};
  // strlen stops at the zero 33rd byte, so 31 'i's are compared and the second meets 'm'.
  memset(text, 'i', 32);
  EXPECT_FALSE(sensor_matches(text, "imx334"));
}

TEST(GateRules, CapabilityDigitReadTwoWays) {
  // The two readings disagree on 'C' and 'c' (check only) and on 0xFF (fixup only).
  struct row {
    unsigned char digit;
    bool fixup, check;
  } rows[] = {
      {'0', false, false}, {'3', false, false}, {'4', true, true},  {'7', true, true},  {'8', false, false},
      {'B', false, false}, {'C', false, true},  {'c', false, true}, {'D', true, true},  {'f', true, true},
      {'F', true, true},   {0, false, false},   {'X', false, false}, {0xFF, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.digit));
    EXPECT_EQ(ai_capable_fixup(r.digit), r.fixup);
    EXPECT_EQ(ai_capable_check(r.digit), r.check);
  }
}

TEST(GateRules, AiMaskBitOfEachTypeCode) {
  // Generic types give bit 4 only with a capable digit ('4', 'C'); with '0' they give -1.
  // Lowercase "1c" and short types match no row.
  struct row {
    char digit;
    const char *type;
    int bit;
  } rows[] = {
      {'4', "00", 4}, {'4', "50", 4}, {'C', "60", 4}, {'0', "00", -1}, {'0', "60", -1}, {'0', "10", 0},
      {'4', "1C", 1}, {'4', "1B", 2}, {'0', "1A", 3}, {'0', "2A", 6},  {'4', "1D", 7},  {'0', "40", 8},
      {'4', "1c", -1}, {'4', "20", -1}, {'4', "", -1}, {'4', "1", -1},
  };
  for (const row &r : rows) {
    char code[64] = {};
    // The 32 code positions are filled with 'Z' so that only the digit and the type decide.
    memset(code, 'Z', 32);
    code[AI_DIGIT_POS] = r.digit;
    // Short type texts end the code early (zero bytes after them).
    size_t n = strlen(r.type);
    memcpy(code + AI_TYPE_POS, r.type, n);
    // Zeros after a short type make the two-character comparison meet a NUL.
    if (n < 2) memset(code + AI_TYPE_POS + n, 0, sizeof code - AI_TYPE_POS - n);
    SCOPED_TRACE(std::string(1, r.digit) + "/" + r.type);
    EXPECT_EQ(ai_mask_bit(code), r.bit);
  }
}

}  // namespace
