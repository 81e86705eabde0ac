// The version and date words' one parser and one printer.
#include "common/fwwords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One table row: the text to parse, the expected return code, and the word expected in *out,
// compared only when that code is 0.
struct parse_case {
  const char *text;
  int rc;
  uint32_t word;  // when rc is 0
};

TEST(FwWords, VersionParse) {
  const parse_case cases[] = {
      {"45.7.0.80", 0, 0x2d070050},
      {"0.0.0.0", 0, 0},
      {"255.255.255.255", 0, 0xFFFFFFFF},
      {"045.007.000.080", 0, 0x2d070050},  // up to three digits a byte
      {"0x2d070501", 0, 0x2d070501},
      {"0X2D070501", 0, 0x2d070501},
      {"0xFFFFFFFF", 0, 0xFFFFFFFF},
      {"0x000000001", 0, 1},               // leading zeros: still 32 bits
      {"0x1FFFFFFFF", -1, 0},              // past 32 bits
      {"0x", -1, 0},
      {"0x0x5", -1, 0},                    // one prefix only
      {"0x-1", -1, 0},
      {"0x 5", -1, 0},
      {"0x5g", -1, 0},
      {"45.7.0.256", -1, 0},
      {"0045.7.0.80", -1, 0},              // four digits
      {"45.7.0", -1, 0},
      {"45.7.0.80.1", -1, 0},
      {"45.7.0.80.", -1, 0},
      {"45..0.80", -1, 0},
      {" 45.7.0.80", -1, 0},
      {"45.7.0.80 ", -1, 0},
      {"+45.7.0.80", -1, 0},
      {"45.-7.0.80", -1, 0},
      {"", -1, 0},
  };
  for (const parse_case &c : cases) {
    // A sentinel unlike any expected word, so the next check proves that a failed parse leaves
    // *out untouched.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(ver_parse(c.text, &v), c.rc) << '"' << c.text << '"';
    EXPECT_EQ(v, c.rc == 0 ? c.word : 0xDEADBEEF) << '"' << c.text << '"';
  }
  uint32_t v = 7;
  // A null text fails like a bad one and leaves the word as it was.
  EXPECT_EQ(ver_parse(nullptr, &v), -1);
  EXPECT_EQ(v, 7u);
}

TEST(FwWords, DateParse) {
  // Dates pack the year in the top 16 bits, then the month, then the day: 2024/1/15 is 0x07e8,
  // 0x01, 0x0f, so 0x07e8010f. A twenty-digit year must fail rather than wrap into range.
  const parse_case cases[] = {
      {"2024/1/15", 0, 0x07e8010f},
      {"2024/01/15", 0, 0x07e8010f},
      {"65535/12/31", 0, 0xFFFF0C1F},
      {"0/1/1", 0, 0x00000101},
      {"65536/1/1", -1, 0},
      {"2024/0/1", -1, 0},
      {"2024/13/1", -1, 0},
      {"2024/1/0", -1, 0},
      {"2024/1/32", -1, 0},
      {"2024/1", -1, 0},
      {"2024/1/15/", -1, 0},
      {"2024/1/15x", -1, 0},
      {"2024-1-15", -1, 0},
      {" 2024/1/15", -1, 0},
      {"-1/1/1", -1, 0},
      {"2024/+1/15", -1, 0},
      {"99999999999999999999/1/1", -1, 0},  // no wrap-around of a long number
      {"", -1, 0},
  };
  for (const parse_case &c : cases) {
    uint32_t d = 0xDEADBEEF;
    EXPECT_EQ(date_parse(c.text, &d), c.rc) << '"' << c.text << '"';
    EXPECT_EQ(d, c.rc == 0 ? c.word : 0xDEADBEEF) << '"' << c.text << '"';
  }
}

TEST(FwWords, FormatAndParseAgree) {
  char buf[VER_TEXT_SIZE];
  const uint32_t versions[] = {0, 0x2d070050, 0x01020304, 0xFFFFFFFF};
  const char *version_texts[] = {"0.0.0.0", "45.7.0.80", "1.2.3.4", "255.255.255.255"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_STREQ(ver_format(versions[i], buf, sizeof buf), version_texts[i]);
    uint32_t back = 0;
    ASSERT_EQ(ver_parse(buf, &back), 0) << buf;
    EXPECT_EQ(back, versions[i]);
  }
  char dbuf[DATE_TEXT_SIZE];
  EXPECT_STREQ(date_format(0x07e8010f, dbuf, sizeof dbuf), "2024/1/15");
  // The printer takes any word, even a month and day of 255 that the parser refuses, so the round
  // trip below uses a valid date.
  EXPECT_STREQ(date_format(0xFFFFFFFF, dbuf, sizeof dbuf), "65535/255/255");  // any word prints
  uint32_t back = 0;
  ASSERT_EQ(date_parse(date_format(0xFFFF0C1F, dbuf, sizeof dbuf), &back), 0);
  EXPECT_EQ(back, 0xFFFF0C1Fu);

  // A short buffer is cut, never overrun.
  char small[6];
  memset(small, 'z', sizeof small);
  // Size 5 leaves room for four characters and the terminator; small[5] keeps its 'z', so nothing
  // past size was touched.
  EXPECT_STREQ(ver_format(0xFFFFFFFF, small, 5), "255.");
  EXPECT_EQ(small[5], 'z');
}

}  // namespace
