/*
 * Decisions of the compatibility gate with no I/O. fw_info_make splits the version and date words,
 * and the comparisons work on those parts. sensor_matches compares the marker text. The
 * hexadecimal reading of the capability digit feeds ai_mask_bit, which picks the mask bit a
 * product code needs.
 */
#include "compat/gate_rules.h"

#include <cstring>

#include "common/fwtypes.h"

fw_info fw_info_make(uint32_t version, uint32_t date) {
  fw_info fw;
  fw.line = static_cast<int>(ver_line(version));
  fw.major = static_cast<int>(ver_major(version));
  fw.variant = static_cast<int>(ver_variant(version));
  fw.build = static_cast<int>(ver_build(version));
  fw.date = date;
  fw.year = static_cast<int>(date_year(date));
  fw.month = static_cast<int>(date_month(date));
  fw.day = static_cast<int>(date_day(date));
  return fw;
}

bool fw_version_lt(const fw_info &fw, int major, int build) {
  return fw.major < major || (fw.major == major && fw.build < build);
}

bool fw_version_eq(const fw_info &fw, int major, int build) {
  return fw.major == major && fw.build == build;
}

bool fw_date_lt(uint32_t date, unsigned year, unsigned month, unsigned day) {
  return date < date_word(year, month, day);
}

bool fw_date_early(const fw_info &fw) {
  // Year and month decide alone: 2021/11/30 is early, 2021/12/1 is not.
  return fw.year <= 2020 || (fw.year == 2021 && fw.month <= 11);
}

bool sensor_matches(const char *text, const char *name) {
  size_t len = strlen(text);
  if (len == 0) return false;
  // Compares len - 1 characters: a text running past the name's end meets
  // the name's NUL and differs.
  return strncmp(text, name, len - 1) == 0;
}

bool ai_capable_fixup(unsigned char digit) {
  // 'D' (0x44) gives 20, bit set; 'C' gives 19, bit clear, where the hexadecimal reading below
  // sets it.
  int value = static_cast<int>(digit) - 0x30;
  return (value & 4) != 0;
}

bool ai_capable_check(unsigned char digit) {
  int value;
  // From 'a' up and from 'A' up the digit maps to 10 and above, the rest as decimal; non-hex bytes
  // still give a value, 0xFF giving 168, bit clear.
  if (digit > 0x60)
    value = digit - 0x57;
  else if (digit >= 0x41)
    value = digit - 0x37;
  else
    value = digit - 0x30;
  return (value & 4) != 0;
}

namespace {

struct ai_bit_row {
  char type[3];
  int bit;
};

// AI type codes with a mask bit of their own.
constexpr ai_bit_row AI_BITS[] = {
    {"10", 0}, {"1C", 1}, {"1B", 2}, {"1A", 3}, {"2A", 6}, {"1D", 7}, {"40", 8},
};

// Codes that use the generic AI bit, on an AI-capable camera only.
constexpr char GENERIC_TYPES[][3] = {"00", "50", "60"};

}  // namespace

int ai_mask_bit(const char *code) {
  const char *type = code + AI_TYPE_POS;
  // The generic types need an AI-capable digit; without it they reach the table below, which lacks
  // them, and yield -1. Table types count whatever the digit.
  if (ai_capable_check(static_cast<unsigned char>(code[AI_DIGIT_POS]))) {
    for (const char *generic : GENERIC_TYPES)
      if (strncmp(type, generic, 2) == 0) return GENERIC_AI_BIT;
  }
  for (const ai_bit_row &row : AI_BITS)
    if (strncmp(type, row.type, 2) == 0) return row.bit;
  return -1;
}
