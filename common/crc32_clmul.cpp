// CRC-32 on a PC by carry-less multiplication (PCLMULQDQ): 16 bytes are
// folded at a time instead of looked up a byte at a time. Built on x86-64
// only (the camera has no such instruction), chosen at run time where the
// processor has it; crc32_tables is the path everywhere else and the check
// on this one.
//
// The math, in the reflected bit order of this CRC: a 16-byte block loaded
// little endian holds a polynomial of degree < 128 whose highest term is
// bit 0 of the first byte. Its first 8 bytes are H, the last 8 L, so the
// block is H x^64 + L. Moving the block D bits further on in the message
// multiplies it by x^D, and modulo the CRC polynomial P
//     (H x^64 + L) x^D  ==  H (x^(64+D) mod P)  +  L (x^D mod P),
// two 64 x 32-bit carry-less products that fit in 128 bits again, ready to
// be added (xor) to the block D bits on. Four 16-byte accumulators step
// 64 bytes (D = 512) at a time, then fold into one (D = 128), which takes
// the remaining whole blocks. The last accumulator is a message of 16
// bytes whose CRC from a zero register is the register of everything
// folded so far: the tables finish it and the bytes after it.
//
// The product of two operands in reflected order comes out one bit short
// of the register's bit order (bit k of the product stands for x^(126-k),
// the register's bit k for x^(127-k)). The constants make up for it: each
// is x^(n-1) mod P instead of x^n mod P, kept in the high 32 bits of its
// 64-bit half in the same reflected order.
#include "common/crc32_paths.h"

#ifdef UPFW_CRC32_CLMUL
#include <immintrin.h>

namespace {

// x^n mod P, reflected: bit 31 - d holds the term x^d.
constexpr uint32_t xpow_mod(unsigned n) {
  uint32_t r = 0x80000000u;  // x^0
  for (; n > 0; n--) r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0);
  return r;
}

// The multiplier for a 64-bit half that moves n bits on.
constexpr long long half_by(unsigned n) { return static_cast<long long>(uint64_t(xpow_mod(n - 1)) << 32); }

static_assert(xpow_mod(32) == 0xEDB88320u, "x^32 mod P is the polynomial without its top term");

#define UPFW_CLMUL_TARGET __attribute__((target("pclmul")))

// The multipliers for moving a whole block D bits on, as fold() pairs them
// with the block's halves: H's first, then L's.
struct block_by {
  long long h, l;
};
constexpr block_by by512 = {half_by(512 + 64), half_by(512)};
constexpr block_by by128 = {half_by(128 + 64), half_by(128)};

// x moved on by the distance of k, added to the block `next` that lies there.
UPFW_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i from_h = _mm_clmulepi64_si128(x, k, 0x00);  // low halves: H and its multiplier
  const __m128i from_l = _mm_clmulepi64_si128(x, k, 0x11);  // high halves: L and its multiplier
  return _mm_xor_si128(_mm_xor_si128(from_h, from_l), next);
}

UPFW_CLMUL_TARGET inline __m128i load128(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

}  // namespace

bool crc32_clmul_usable() { return __builtin_cpu_supports("pclmul"); }

UPFW_CLMUL_TARGET uint32_t crc32_clmul(uint32_t reg, const unsigned char *p, size_t length) {
  if (length < 64) return crc32_tables(reg, p, length);
  // The register enters as the first 4 bytes' partner: a CRC that starts
  // from `reg` equals one from 0 over the message with reg added to its
  // first 4 bytes.
  __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
  p += 64;
  length -= 64;
  const __m128i k512 = _mm_set_epi64x(by512.l, by512.h);
  for (; length >= 64; p += 64, length -= 64) {
    x0 = fold(x0, k512, load128(p));
    x1 = fold(x1, k512, load128(p + 16));
    x2 = fold(x2, k512, load128(p + 32));
    x3 = fold(x3, k512, load128(p + 48));
  }
  const __m128i k128 = _mm_set_epi64x(by128.l, by128.h);
  __m128i x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
  for (; length >= 16; p += 16, length -= 16) x = fold(x, k128, load128(p));
  unsigned char last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(last), x);
  return crc32_tables(crc32_tables(0, last, sizeof last), p, length);
}
#endif
