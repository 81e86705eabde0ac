// The two ways crc32() can run, for crc32.cpp, crc32_clmul.cpp and their
// tests. Both work on the bare register (the value inside crc32(): not
// inverted on entry or exit), so one can hand its register to the other.
#pragma once
#include <cstddef>
#include <cstdint>

// Look-up tables, for every core and every length.
uint32_t crc32_tables(uint32_t reg, const unsigned char *p, size_t length);

#if defined(__x86_64__)
#define UPFW_CRC32_CLMUL 1
// True when this PC's processor has PCLMULQDQ (asked at each call of
// crc32(): the answer is a load from the cpuid record that the compiler's
// runtime fills at start-up).
bool crc32_clmul_usable();
// Carry-less multiplication folding (PCLMULQDQ) over 16-byte blocks; the
// last bytes and any length under 64 go through crc32_tables. Call only
// where crc32_clmul_usable().
uint32_t crc32_clmul(uint32_t reg, const unsigned char *p, size_t length);
#endif
