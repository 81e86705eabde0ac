#include "common/crc32.h"

#include "common/crc32_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Bit-at-a-time reference in the same chained form: slow but obviously the
// IEEE 802.3 CRC.
uint32_t crc32_bitwise(uint32_t crc, const unsigned char *p, size_t n) {
  uint32_t c = ~crc;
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

// Every start address modulo the 16-byte step, every length up to past four
// steps (the byte head up to a word boundary, the 16-byte steps, the 4-byte
// and single-byte tail in all their combinations) and a few long ones,
// against the bit-at-a-time reference.
TEST(Crc32, MatchesReferenceAtEveryAlignmentAndLength) {
  std::vector<unsigned char> buf = pattern(4096 + 64);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 4 * 16 + 5; n++) lengths.push_back(n);
  for (size_t n : {255u, 256u, 257u, 1023u, 1024u, 1025u, 2048u, 4096u + 33u}) lengths.push_back(n);
  for (size_t start = 0; start < 16; start++) {
    for (size_t n : lengths) {
      ASSERT_EQ(crc32(0, buf.data() + start, n), crc32_bitwise(0, buf.data() + start, n))
          << "start " << start << " length " << n;
    }
  }
}

// Feeding a buffer in pieces gives the same result as one call, for piece
// sizes that do and do not line up with the 4- and 16-byte steps (so that
// later pieces start at every alignment), and the same as the reference.
TEST(Crc32, ChainingInPiecesEqualsOneCall) {
  std::vector<unsigned char> buf = pattern(10000);
  uint32_t whole = crc32(0, buf.data(), buf.size());
  EXPECT_EQ(whole, crc32_bitwise(0, buf.data(), buf.size()));
  const size_t pieces[] = {1, 3, 4, 13, 15, 16, 17, 31, 1024, 2048, 4097};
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
  // Chaining on from a value of the reference, and the reference on from ours.
  const uint32_t head = crc32_bitwise(0, buf.data(), 1001);
  EXPECT_EQ(crc32(head, buf.data() + 1001, buf.size() - 1001), whole);
  EXPECT_EQ(crc32_bitwise(crc32(0, buf.data(), 999), buf.data() + 999, buf.size() - 999), whole);
}

// The table path and, on a PC that has it, the carry-less multiply path
// against each other and against the reference: random registers, lengths
// around every step the two make (4-byte words, 16-byte blocks, two-block
// turns, 64-byte folds) and long ones, at every start address modulo 16.
TEST(Crc32, PathsAgreeAtRandomLengthsAndAlignments) {
  std::vector<unsigned char> buf = pattern((size_t(1) << 20) + 64);
  std::vector<size_t> lengths = {0, 1, 3, 4, 15, 16, 31, 32, 33, 47, 48, 63, 64, 65, 79, 80, 127, 128, 129,
                                 191, 192, 1024, 2048, 4096 + 13};
  uint32_t x = 0x2545F491;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  for (int i = 0; i < 40; i++) lengths.push_back(next() % 5000);
#ifdef UPFW_CRC32_CLMUL
  const bool clmul = crc32_clmul_usable();
#endif
  for (size_t n : lengths) {
    for (size_t start = 0; start < 16; start++) {
      const unsigned char *p = buf.data() + start;
      const uint32_t reg = next();
      const uint32_t want = ~crc32_bitwise(~reg, p, n);
      ASSERT_EQ(crc32_tables(reg, p, n), want) << "tables, start " << start << " length " << n;
#ifdef UPFW_CRC32_CLMUL
      if (clmul) {
        ASSERT_EQ(crc32_clmul(reg, p, n), want) << "clmul, start " << start << " length " << n;
      }
#endif
    }
  }
  // A long buffer, the two fast paths only (the reference would take long).
  for (size_t start = 0; start < 64; start += 7) {
    const size_t n = buf.size() - 64 - start;
    const uint32_t tables = crc32_tables(0xFFFFFFFFu, buf.data() + start, n);
    EXPECT_EQ(~tables, crc32(0, buf.data() + start, n)) << "start " << start;
#ifdef UPFW_CRC32_CLMUL
    if (clmul) {
      EXPECT_EQ(crc32_clmul(0xFFFFFFFFu, buf.data() + start, n), tables) << "start " << start;
    }
#endif
  }
#ifdef UPFW_CRC32_CLMUL
  if (!clmul) GTEST_SKIP() << "no PCLMULQDQ here: the table path alone was checked";
#endif
}

}  // namespace
