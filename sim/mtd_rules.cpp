// The rules of raw flash behind Linux MTD; see mtd_rules.h.
#include "sim/mtd_rules.h"

#include <cerrno>
#include <cstring>

// Fuzz builds instrument every branch for coverage; the loop below is
// plain data movement whose branches tell a fuzzer nothing, yet ran once
// per word of every flash write.
#if defined(__clang__)
#define MTD_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define MTD_NO_COVERAGE
#endif

namespace {

bool bad_between(const mtd_geom &g, const mtd_bad_blocks &bad, uint64_t first, uint64_t last) {
  return mtd_is_nand(g.type) && bad.in_range(bad.ctx, first, last) != 0;
}

}  // namespace

uint32_t mtd_info_flags(int type) {
  if (mtd_is_nand(type)) return 0x400u;  // MTD_CAP_NANDFLASH
  return type == MTD_NOR ? 0xC00u : 0u;  // MTD_CAP_NORFLASH
}

int mtd_write_refusal(const mtd_geom &g, const mtd_bad_blocks &bad, uint64_t offset, size_t *n) {
  if (g.type == MTD_ROM) return EROFS;
  if (offset >= g.size) return *n == 0 ? 0 : ENOSPC;
  if (*n > g.size - offset) *n = static_cast<size_t>(g.size - offset);
  if (!mtd_is_nand(g.type)) return 0;
  if (g.writesize == 0 || offset % g.writesize != 0 || *n % g.writesize != 0) return EINVAL;
  if (*n > 0 && g.erasesize > 0 && bad_between(g, bad, offset / g.erasesize, (offset + *n - 1) / g.erasesize))
    return EIO;
  return 0;
}

void mtd_program(int type, unsigned char *dst, const unsigned char *src, size_t n) {
  if (type == MTD_RAM) {
    memcpy(dst, src, n);
  } else {
    mtd_and_into(dst, src, n);
  }
}

MTD_NO_COVERAGE void mtd_and_into(unsigned char *dst, const unsigned char *src, size_t n) {
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t a, b;
    memcpy(&a, dst + i, sizeof a);
    memcpy(&b, src + i, sizeof b);
    a &= b;
    memcpy(dst + i, &a, sizeof a);
  }
  for (; i < n; i++) dst[i] &= src[i];
}

int mtd_erase(const mtd_geom &g, const mtd_bad_blocks &bad, uint64_t start, uint64_t length,
              int (*erase_block)(void *ctx, uint64_t at), void *ctx) {
  if (g.type == MTD_ROM) return EROFS;
  const uint64_t block = g.erasesize;
  if (block == 0 || start % block != 0 || length % block != 0 || start + length > g.size) return EINVAL;
  // Block by block, as the chip does: a bad block stops the erase there.
  for (uint64_t at = start; at < start + length; at += block) {
    if (bad_between(g, bad, at / block, at / block)) return EIO;
    const int r = erase_block(ctx, at);
    if (r == k_mtd_erase_stop) return 0;
    if (r != 0) return r;
  }
  return 0;
}

int mtd_bad_block(const mtd_geom &g, const mtd_bad_blocks &bad, int64_t offset, int *answer) {
  *answer = 0;
  // The kernel refuses offsets outside the device.
  if (offset < 0 || static_cast<uint64_t>(offset) >= g.size) return EINVAL;
  if (g.erasesize > 0) {
    const uint64_t block = static_cast<uint64_t>(offset) / g.erasesize;
    *answer = bad_between(g, bad, block, block) ? 1 : 0;
  }
  return 0;
}
