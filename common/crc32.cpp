// CRC-32 of IEEE 802.3, reflected polynomial 0xEDB88320.
//
// Long buffers go through N = k_lanes independent lanes ("braids") of 8-byte words:
// word k of the buffer belongs to lane k mod N. Instead of one CRC register
// that every word must wait for, each lane keeps a 32-bit pending value
// that stands for everything its lane has seen so far, moved forward to the
// first bytes of the lane's next word. Moving an 8-byte word forward by
// 8*N bytes is a table look-up per byte (tables for "byte, then so many
// zero bytes"), and the N lanes do not depend on each other, so the
// processor works on all of them at once. The last block of N words folds
// the lanes back into one register, and the rest goes 8 bytes a step
// (slicing by 8) and then byte by byte.
//
// The tables (16 KiB) are computed by the compiler and stored read-only in
// the program: no start-up work and no guarded first-call initialisation,
// which would tie the tool to the C++ runtime library for one lock.
#include "common/crc32.h"

#include <cstring>

namespace {

constexpr int k_lanes = 4;

// t[k][b], k = 0..7: register after byte b and k zero bytes (slicing by
// 8); t[8 + k][b]: after byte b and 8*(k_lanes-1) + k zero bytes (moving a
// word on to its lane's next word).
struct crc_tables {
  uint32_t t[16][256];
};

constexpr uint32_t after_zero_byte(const crc_tables &tab, uint32_t c) { return (c >> 8) ^ tab.t[0][c & 0xFF]; }

constexpr crc_tables make_tables() {
  crc_tables tab{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    tab.t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = tab.t[0][i];
    for (int k = 1; k < 8 * k_lanes; k++) {
      c = after_zero_byte(tab, c);
      if (k < 8) tab.t[k][i] = c;
      if (k >= 8 * (k_lanes - 1)) tab.t[8 + k - 8 * (k_lanes - 1)][i] = c;
    }
  }
  return tab;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read little endian");

inline uint64_t load64(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Register after the 8 bytes of w followed by zero bytes: none with the
// tables from 0 (slicing by 8), 8*(k_lanes-1) with the tables from 8.
inline uint32_t fold64(const uint32_t (*t)[256], uint64_t w) {
  uint32_t lo = static_cast<uint32_t>(w), hi = static_cast<uint32_t>(w >> 32);
  return t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
         t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
}

constexpr crc_tables tab = make_tables();

}  // namespace

uint32_t crc32(uint32_t crc, const void *data, size_t length) {
  const uint32_t(*slice)[256] = tab.t;
  const uint32_t(*skip)[256] = tab.t + 8;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  uint32_t c = ~crc;
  constexpr size_t block = 8 * k_lanes;
  if (length >= 2 * block) {
    // The register enters as lane 0's pending value; every lane's pending
    // value is XORed into its next word. The loop leaves at least one
    // block so that the pending values always have a word to land on.
    uint32_t lane[k_lanes] = {c};
    while (length >= 2 * block) {
#pragma GCC unroll 8
      for (int j = 0; j < k_lanes; j++) lane[j] = fold64(skip, load64(p + 8 * j) ^ lane[j]);
      p += block;
      length -= block;
    }
    c = 0;
    for (int j = 0; j < k_lanes; j++) c = fold64(slice, load64(p + 8 * j) ^ lane[j] ^ c);
    p += block;
    length -= block;
  }
  while (length >= 8) {
    c = fold64(slice, load64(p) ^ c);
    p += 8;
    length -= 8;
  }
  while (length--) c = after_zero_byte(tab, c ^ *p++);
  return ~c;
}
