// CRC-32 of IEEE 802.3, reflected polynomial 0xEDB88320, for a 32-bit core.
//
// The camera's core has no CRC instructions, so the work is table look-ups
// on 32-bit words. Long buffers go through four independent lanes of 4-byte
// words: word k of a 16-byte block belongs to lane k. Each lane keeps a
// 32-bit pending value that stands for everything the lane has seen so far,
// moved forward to the start of the lane's next word (16 bytes on). Moving
// a word on takes three look-ups, one per 11-, 11- and 10-bit piece of the
// word, in tables for "these bits, then 12 zero bytes": three table loads
// (each with its index extraction and its xor) per four bytes where
// byte-wide tables need four (measured under qemu-arm as a Cortex-A7: 1.4
// times zlib's speed against 0.95 with byte-wide tables). The three tables (20 KiB) fit
// beside the data in a 32 KiB level-1 data cache; wider pieces would not.
// The four lanes do not depend on each other. The last block folds the
// lanes back into one register, 4 bytes a step with byte-wide tables; the
// rest goes 4 bytes a step and then byte by byte.
//
// The tables (24 KiB) are computed by the compiler and stored read-only in
// the program: no start-up work and no guarded first-call initialisation,
// which would tie the tool to the C++ runtime library for one lock. This
// file is built for speed even in the size-optimised camera build (see
// CMakeLists.txt beside it).
//
// On a PC whose processor multiplies without carries (PCLMULQDQ), long
// buffers go to crc32_clmul.cpp instead; the camera build never has it.
#include "common/crc32.h"

#include <cstring>

#include "common/crc32_paths.h"

namespace {

constexpr int k_lanes = 4;
constexpr size_t k_block = 4 * k_lanes;  // bytes, one word of each lane
constexpr uint32_t k_poly = 0xEDB88320u;

struct crc_tables {
  // word[k][b]: the register after byte b and then k zero bytes, from 0.
  uint32_t word[4][256];
  // The register after a 32-bit word (first byte in the low bits) and then
  // k_block - 4 zero bytes, from 0, for the word's bits 0-10, 11-21, 22-31.
  uint32_t lo[1 << 11], mid[1 << 11], hi[1 << 10];
};

constexpr crc_tables make_tables() {
  crc_tables tab{};
  uint32_t byte[256] = {};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; bit++) c = (c & 1) ? (c >> 1) ^ k_poly : c >> 1;
    byte[b] = c;
  }
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t c = byte[b];
    for (int k = 0; k < 4; k++) {
      tab.word[k][b] = c;
      c = (c >> 8) ^ byte[c & 0xFF];
    }
  }
  // A word and the zero bytes after it, a byte a step.
  auto lane_step = [&byte](uint32_t w) {
    for (size_t i = 0; i < k_block; i++) w = (w >> 8) ^ byte[w & 0xFF];
    return w;
  };
  for (uint32_t x = 0; x < (1u << 11); x++) {
    tab.lo[x] = lane_step(x);
    tab.mid[x] = lane_step(x << 11);
  }
  for (uint32_t x = 0; x < (1u << 10); x++) tab.hi[x] = lane_step(x << 22);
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

// The register after the 4 bytes of w (first byte in the low bits), from 0.
inline uint32_t word_step(uint32_t w) {
  return tab.word[3][w & 0xFF] ^ tab.word[2][(w >> 8) & 0xFF] ^ tab.word[1][(w >> 16) & 0xFF] ^
         tab.word[0][w >> 24];
}

inline uint32_t byte_step(uint32_t c, unsigned char b) { return (c >> 8) ^ tab.word[0][(c ^ b) & 0xFF]; }

static_assert(k_lanes == 4, "run_lanes keeps the four lanes in registers");

// Moves the four lanes over `blocks` whole blocks from p, two blocks a turn
// of the loop (fewer loop steps per byte); returns the end.
const unsigned char *run_lanes(const unsigned char *p, size_t blocks, uint32_t lane[k_lanes]) {
  // The table addresses are held in registers: otherwise the compiler
  // reaches all three from one base with an extra addition per look-up.
  const uint32_t *lo = tab.lo, *mid = tab.mid, *hi = tab.hi;
  __asm__("" : "+r"(lo), "+r"(mid), "+r"(hi));
  uint32_t l0 = lane[0], l1 = lane[1], l2 = lane[2], l3 = lane[3];
  auto step = [lo, mid, hi](uint32_t w) { return lo[w & 0x7FF] ^ mid[(w >> 11) & 0x7FF] ^ hi[w >> 22]; };
  const unsigned char *pairs_end = p + (blocks & ~size_t(1)) * k_block;
  for (; p != pairs_end; p += 2 * k_block) {
    l0 = step(load32(p) ^ l0);
    l1 = step(load32(p + 4) ^ l1);
    l2 = step(load32(p + 8) ^ l2);
    l3 = step(load32(p + 12) ^ l3);
    l0 = step(load32(p + 16) ^ l0);
    l1 = step(load32(p + 20) ^ l1);
    l2 = step(load32(p + 24) ^ l2);
    l3 = step(load32(p + 28) ^ l3);
  }
  if (blocks & 1) {
    l0 = step(load32(p) ^ l0);
    l1 = step(load32(p + 4) ^ l1);
    l2 = step(load32(p + 8) ^ l2);
    l3 = step(load32(p + 12) ^ l3);
    p += k_block;
  }
  lane[0] = l0, lane[1] = l1, lane[2] = l2, lane[3] = l3;
  return p;
}

}  // namespace

uint32_t crc32_tables(uint32_t c, const unsigned char *p, size_t length) {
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
    p = run_lanes(p, blocks, lane);
    length -= blocks * k_block;
    c = 0;
    for (int j = 0; j < k_lanes; j++) c = word_step(load32(p + 4 * j) ^ lane[j] ^ c);
    p += k_block;
    length -= k_block;
  }
  while (length >= 4) {
    c = word_step(load32(p) ^ c);
    p += 4;
    length -= 4;
  }
  while (length-- > 0) c = byte_step(c, *p++);
  return c;
}

uint32_t crc32(uint32_t crc, const void *data, size_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
#ifdef UPFW_CRC32_CLMUL
  if (length >= 64 && crc32_clmul_usable()) return ~crc32_clmul(~crc, p, length);
#endif
  return ~crc32_tables(~crc, p, length);
}
