// Little-endian words: byte order fixed, whatever the machine's.
#include "common/le.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(LittleEndian, LeastSignificantByteFirst) {
  const uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(le16_get(bytes), 0x2301u);
  EXPECT_EQ(le32_get(bytes), 0x67452301u);
  EXPECT_EQ(le32_get(bytes + 4), 0xEFCDAB89u);  // the top bit set: no sign spill
  EXPECT_EQ(le64_get(bytes), 0xEFCDAB8967452301ull);

  uint8_t out[10];
  memset(out, 0x5A, sizeof out);
  le64_put(out + 1, 0xEFCDAB8967452301ull);
  EXPECT_EQ(memcmp(out + 1, bytes, 8), 0);
  EXPECT_EQ(out[0], 0x5A);  // nothing written outside the word
  EXPECT_EQ(out[9], 0x5A);
  memset(out, 0x5A, sizeof out);
  le32_put(out, 0x67452301u);
  le16_put(out + 4, 0xAB89);
  EXPECT_EQ(memcmp(out, bytes, 6), 0);
  EXPECT_EQ(out[6], 0x5A);
}

}  // namespace
