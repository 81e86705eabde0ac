// Shared words and records of the update tool: version and date words and
// the write target of one image slot.
#pragma once
#include <cstdint>

// Version word: four bytes written "a.b.c.d" from the most significant
// byte down (common/fwwords.h parses and prints both words): product line, major, variant (memory variant for boot loaders:
// 5 = 1 GiB, 3 = 512 MiB), build.
inline unsigned ver_line(uint32_t v) { return (v >> 24) & 0xFF; }
inline unsigned ver_major(uint32_t v) { return (v >> 16) & 0xFF; }
inline unsigned ver_variant(uint32_t v) { return (v >> 8) & 0xFF; }
inline unsigned ver_build(uint32_t v) { return v & 0xFF; }

// Date word: year << 16 | month << 8 | day, written "Y/M/D".
inline unsigned date_year(uint32_t d) { return d >> 16; }
inline unsigned date_month(uint32_t d) { return (d >> 8) & 0xFF; }
inline unsigned date_day(uint32_t d) { return d & 0xFF; }
inline uint32_t date_word(unsigned y, unsigned m, unsigned d) { return (y << 16) | (m << 8) | d; }

// The write target of one image slot: built by the update run, consumed by
// the NAND writer and the read-back check.
struct upfw_target {
  char dev[32];      // MTD device node to write, e.g. "/dev/mtd4"
  char part[32];     // partition whose record is updated, e.g. "ker2"
  uint32_t offset;   // payload offset in the image file
  uint32_t size;     // payload length in bytes
  uint32_t flag;     // carried from the slot, only printed
  uint32_t addr;     // carried from the slot, only printed
  uint32_t version;  // version word stored in the record after the check
  uint32_t date;     // date word stored in the record after the check
  uint32_t pad;      // nonzero: pad a short last page with 0xFF
};
