// The small decisions of the compatibility gate, kept apart from the I/O so
// that each can be checked on its own: the firmware's version and date taken
// apart, their comparisons, the sensor name match and the two readings of
// the product code's AI digits.
#pragma once

#include <cstddef>
#include <cstdint>

// Positions in the 32-character product code (0-based).
constexpr size_t AI_DIGIT_POS = 19;  // AI capability digit
constexpr size_t AI_TYPE_POS = 26;   // AI type code, two characters

// The firmware's version word (slot "fs") in bytes and its date word.
struct fw_info {
  int line;     // product line, byte 3
  int major;    // byte 2
  int variant;  // byte 1, looked at by no rule
  int build;    // byte 0
  uint32_t date;
  int year, month, day;
};

fw_info fw_info_make(uint32_t version, uint32_t date);
// major < M, or major == M and build < B (the variant takes no part).
bool fw_version_lt(const fw_info &fw, int major, int build);
bool fw_version_eq(const fw_info &fw, int major, int build);
bool fw_date_lt(uint32_t date, unsigned year, unsigned month, unsigned day);
// Built before December 2021.
bool fw_date_early(const fw_info &fw);

// The sensor text (as read from the sensor marker file, NUL-terminated)
// names `name` when the text without its last character equals the name or
// a leading part of it. An empty text names nothing.
bool sensor_matches(const char *text, const char *name);

// AI capability by the fix-up's reading of the digit (code - 0x30, bit of
// value 4) and by the AI check's reading (hexadecimal value, bit of value 4).
bool ai_capable_fixup(unsigned char digit);
bool ai_capable_check(unsigned char digit);
// The bit of the image's AI mask that stands for the generic AI engine.
constexpr int GENERIC_AI_BIT = 4;
// The bit of the image's AI mask that a camera with this product code
// needs, or -1 when its AI type code has none. `code` is a buffer of at
// least 33 bytes.
int ai_mask_bit(const char *code);
