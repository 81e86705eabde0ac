// Reading a partition of the sim camera back as the NAND writer laid it,
// and the payloads the boot check recognises. Private to tools/simcam.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/simcam/simcam.h"

namespace simcam {

constexpr int MAX_KNOWN = 8 + 5 * SIMCAM_MAX_IMAGES;  // the ledger, and five slots an image

// A payload the boot check recognises.
struct known_payload {
  char part[32];     // partition ("ker1", "uboot", "ai"), or "ker" / "fs" for an image slot of either bank
  uint32_t ver, size, date, crc;
  bool installed;    // the camera's own (its ledger), not an image's
  char source[96];   // where it comes from, for the report
};

struct known_set {
  known_payload rows[MAX_KNOWN];
  int count;
};

void add_known(known_set *k, const char *part, uint32_t ver, uint32_t size, uint32_t date, uint32_t crc,
               bool installed, const char *source);

// The device node of partition `name` from /proc/mtd (exact name): 0, or -1.
int find_mtd_dev(const char *name, char *dev, size_t size);

// CRC-32 of `size` bytes read back from the device as the NAND writer laid
// them: from the start, page by page, bad erase blocks skipped. 0, or -1
// with the reason in why.
int read_back_crc(const char *dev, uint32_t size, uint32_t *crc, char *why, size_t why_size);

// Whether every good erase block of the device reads 0xFF: 1 erased, 0
// not, -1 unreadable (the reason in why).
int read_back_erased(const char *dev, char *why, size_t why_size);

// The boot loader partition ("uboot") against the camera's installed boot
// loader and the images' boot loaders of the same memory variant; the
// report's line (no line end) goes to line.
simcam_loader_state check_boot_loader(const known_set *k, char *line, size_t size);

// The AI partition ("ai"): the camera's installed payload, an image's,
// erased, or torn; the report's line goes to line.
simcam_ai_state check_ai(const known_set *k, char *line, size_t size);

}  // namespace simcam
