#include "common/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Bit-at-a-time reference: slow but obviously the IEEE 802.3 CRC.
uint32_t crc32_bitwise(const unsigned char *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 0x12345678;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return v;
}

TEST(Crc32, KnownVectors) {
  struct {
    const char *text;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(crc32(0, c.text, strlen(c.text)), c.crc) << '"' << c.text << '"';
  }
  // 0xFF fill as in a padded payload: 32 bytes of 0xFF.
  std::vector<unsigned char> ff(32, 0xFF);
  EXPECT_EQ(crc32(0, ff.data(), ff.size()), 0xFF6CAB0Bu);
}

// Lengths around the 8-byte step and the multi-lane blocks, at odd start
// addresses, against the bit-at-a-time reference.
TEST(Crc32, MatchesReferenceAroundSliceBoundaries) {
  std::vector<unsigned char> buf = pattern(4096 + 16);
  const size_t lengths[] = {1,  7,  8,  9,   15,  16,  17,  31,   32,   33,   63,  64,
                            65, 95, 96, 97, 127, 128, 129, 1023, 1024, 1025, 4096};
  for (size_t start = 0; start < 8; start++) {
    for (size_t n : lengths) {
      EXPECT_EQ(crc32(0, buf.data() + start, n), crc32_bitwise(buf.data() + start, n))
          << "start " << start << " length " << n;
    }
  }
}

// Feeding a buffer in pieces gives the same result as one call, for piece
// sizes that do and do not line up with the 8-byte step.
TEST(Crc32, ChainingInPiecesEqualsOneCall) {
  std::vector<unsigned char> buf = pattern(10000);
  uint32_t whole = crc32(0, buf.data(), buf.size());
  const size_t pieces[] = {1, 3, 8, 13, 1024, 4097};
  for (size_t piece : pieces) {
    uint32_t c = 0;
    for (size_t off = 0; off < buf.size(); off += piece) {
      size_t n = buf.size() - off < piece ? buf.size() - off : piece;
      c = crc32(c, buf.data() + off, n);
    }
    EXPECT_EQ(c, whole) << "piece " << piece;
  }
  // A zero-length call leaves the value as it is.
  EXPECT_EQ(crc32(whole, buf.data(), 0), whole);
}

}  // namespace
