/*
 * Parses and prints the version and date words of fwtypes.h. The digit readers reject overflow
 * digit by digit, so no value wraps.
 */
#include "common/fwwords.h"

#include <cstdio>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 1 to max_digits decimal digits at *p, not above max, and moves *p
// past them. Signs and blanks are not numbers here.
bool take_decimal(const char **p, int max_digits, uint32_t max, uint32_t *out) {
  uint64_t v = 0;
  int n = 0;
  for (; is_digit(**p); (*p)++) {
    // Leading zeros count as digits: with max_digits 3, "0255" fails.
    if (++n > max_digits) return false;
    v = v * 10 + static_cast<unsigned>(**p - '0');
    // Checking after every digit keeps v at or below max*10+9, well inside 64 bits.
    if (v > max) return false;
  }
  if (n == 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The digits after "0x": at least one, the value within 32 bits.
bool take_hex32(const char *p, uint32_t *out) {
  uint64_t v = 0;
  if (*p == '\0') return false;
  for (; *p != '\0'; p++) {
    const int d = hex_digit(*p);
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
    // Leading zeros pass ("000000001"), but nine significant digits exceed 32 bits and fail.
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int ver_parse(const char *text, uint32_t *out) {
  if (text == nullptr) return -1;
  uint32_t v = 0;
  // A bare "0x" fails in take_hex32 on the empty digit string.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (!take_hex32(text + 2, &v)) return -1;
    *out = v;
    return 0;
  }
  const char *p = text;
  for (int i = 0; i < 4; i++) {
    uint32_t byte;
    if (!take_decimal(&p, 3, 255, &byte)) return -1;
    if (*p != (i < 3 ? '.' : '\0')) return -1;
    v = v << 8 | byte;
    p++;
  }
  *out = v;
  return 0;
}

int date_parse(const char *text, uint32_t *out) {
  if (text == nullptr) return -1;
  const char *p = text;
  uint32_t y, m, d;
  if (!take_decimal(&p, 10, 0xFFFF, &y) || *p++ != '/') return -1;
  // Month must be 1-12. Day must be 1-31 whatever the month; 0 fails.
  if (!take_decimal(&p, 10, 12, &m) || m < 1 || *p++ != '/') return -1;
  if (!take_decimal(&p, 10, 31, &d) || d < 1 || *p != '\0') return -1;
  *out = date_word(y, m, d);
  return 0;
}

const char *ver_format(uint32_t v, char *buf, size_t size) {
  // With size 0 nothing is written, and buf is still returned.
  if (size > 0) snprintf(buf, size, "%u.%u.%u.%u", ver_line(v), ver_major(v), ver_variant(v), ver_build(v));
  return buf;
}

const char *date_format(uint32_t d, char *buf, size_t size) {
  if (size > 0) snprintf(buf, size, "%u/%u/%u", date_year(d), date_month(d), date_day(d));
  return buf;
}
