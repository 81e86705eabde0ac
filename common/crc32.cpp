// CRC-32 of IEEE 802.3, reflected polynomial 0xEDB88320, for a 32-bit core.
//
// The camera's core has no CRC instructions, so the work is table look-ups
// on 32-bit words, one per byte. Long buffers go through four independent
// lanes of 4-byte words: word k of a 16-byte block belongs to lane k. Each
// lane keeps a 32-bit pending value that stands for everything the lane has
// seen so far, moved forward to the start of the lane's next word (16 bytes
// on). Moving a word on is four look-ups in the tables for "byte, then
// 12..15 zero bytes", and the four lanes do not depend on each other. The
// last block folds the lanes back into one register, 4 bytes a step; the
// rest goes 4 bytes a step and then byte by byte. The loop's look-ups use
// only four tables, whose addresses stay in registers.
//
// The tables (16 KiB) are computed by the compiler and stored read-only in
// the program: no start-up work and no guarded first-call initialisation,
// which would tie the tool to the C++ runtime library for one lock. This
// file is built for speed even in the size-optimised camera build (see
// CMakeLists.txt beside it).
#include "common/crc32.h"

#include <cstring>

namespace {

constexpr int k_lanes = 4;
constexpr size_t k_block = 4 * k_lanes;  // bytes, one word of each lane

// t[k][b]: the register after byte b and then k zero bytes, starting from 0;
// k up to the distance from a byte to the start of its lane's next word.
struct crc_tables {
  uint32_t t[k_block][256];
};

constexpr crc_tables make_tables() {
  crc_tables tab{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; bit++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    tab.t[0][b] = c;
  }
  for (size_t k = 1; k < k_block; k++) {
    for (uint32_t b = 0; b < 256; b++) {
      const uint32_t prev = tab.t[k - 1][b];
      tab.t[k][b] = (prev >> 8) ^ tab.t[0][prev & 0xFF];
    }
  }
  return tab;
}

constexpr crc_tables tab = make_tables();

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read little endian");

// Any alignment: the compiler makes this one load where the core allows it.
inline uint32_t load32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The register after the 4 bytes of w (first byte in the low bits) and then
// as many zero bytes as the tables t[0..3] stand for.
inline uint32_t fold32(const uint32_t (*t)[256], uint32_t w) {
  return t[3][w & 0xFF] ^ t[2][(w >> 8) & 0xFF] ^ t[1][(w >> 16) & 0xFF] ^ t[0][w >> 24];
}

static_assert(k_lanes == 4, "run_lanes keeps the four lanes in registers");

// Moves the four lanes over the whole blocks of [p, end).
inline void run_lanes(const unsigned char *p, const unsigned char *end, uint32_t lane[k_lanes]) {
  const uint32_t(*skip)[256] = tab.t + k_block - 4;
  uint32_t l0 = lane[0], l1 = lane[1], l2 = lane[2], l3 = lane[3];
  for (; p != end; p += k_block) {
    l0 = fold32(skip, load32(p) ^ l0);
    l1 = fold32(skip, load32(p + 4) ^ l1);
    l2 = fold32(skip, load32(p + 8) ^ l2);
    l3 = fold32(skip, load32(p + 12) ^ l3);
  }
  lane[0] = l0, lane[1] = l1, lane[2] = l2, lane[3] = l3;
}

inline uint32_t byte_step(uint32_t c, unsigned char b) { return (c >> 8) ^ tab.t[0][(c ^ b) & 0xFF]; }

}  // namespace

uint32_t crc32(uint32_t crc, const void *data, size_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  uint32_t c = ~crc;
  // Bytes up to a 4-byte boundary first: the word loads below are then
  // aligned, which the core reads fastest.
  while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
    c = byte_step(c, *p++);
    length--;
  }
  if (length >= 2 * k_block) {
    // The register enters as lane 0's pending value. The lanes stop one
    // block early, so that every pending value has a word to land on.
    uint32_t lane[k_lanes] = {c, 0, 0, 0};
    const size_t blocks = length / k_block - 1;
    run_lanes(p, p + blocks * k_block, lane);
    p += blocks * k_block;
    length -= blocks * k_block;
    c = 0;
    for (int j = 0; j < k_lanes; j++) c = fold32(tab.t, load32(p + 4 * j) ^ lane[j] ^ c);
    p += k_block;
    length -= k_block;
  }
  while (length >= 4) {
    c = fold32(tab.t, load32(p) ^ c);
    p += 4;
    length -= 4;
  }
  while (length-- > 0) c = byte_step(c, *p++);
  return ~c;
}
