// Writes one payload into one raw NAND partition with bad-block skipping,
// and reads it back to compare its CRC-32.
#pragma once

#include <cstdint>

#include "common/fwtypes.h"
#include "upgrade/payload_source.h"

// Progress of one partition's write or read-back, for whoever drives the
// writer (a terminal line, a descriptor for the web interface). The writer
// calls `step` once when a phase begins (done 0), after every page, and
// once when the phase ends (`end` true; done == total when it succeeded,
// otherwise the bytes done before it stopped).
enum nand_phase { NAND_PHASE_WRITE, NAND_PHASE_VERIFY };
struct nand_progress {
  void (*step)(void *ctx, const char *part, nand_phase phase, uint64_t done, uint64_t total, bool end);
  void *ctx;
};

// Erases the target's partition and writes target->size bytes of `src`
// into its good blocks; `seen` (may be nullptr) is fed every payload byte
// written. NAND_OK, or a nand_code 1..11 (upgrade/result_codes.h).
// *erase_began (may be nullptr) tells whether the partition's erase was
// started: from then on its old contents are gone, whatever the result.
int nand_write_payload(upfw_target *target, const payload_source &src, const payload_observer *seen,
                       const nand_progress *progress = nullptr, bool *erase_began = nullptr);
// The same from the image file at image_path (the target's offset and
// size); NAND_IMAGE_OPEN_FAILED when the image does not open.
int nand_flash_write_file(const char *image_path, upfw_target *target, const nand_progress *progress = nullptr);
// The writer's fit test on its own, for the checks made before anything is
// erased: the payload's pages (a short last page included) against the
// pages of the partition's good blocks. Opens the target's device read-only
// (geometry and bad-block queries only) and closes it again.
struct nand_fit {
  uint32_t page_size;      // the partition's page size in bytes
  uint32_t device_size;    // the partition's size in bytes
  uint64_t payload_pages;  // pages the payload needs
  uint64_t good_pages;     // pages of the partition's good blocks
};
// NAND_OK when the payload fits, or the writer's code for what failed
// (NAND_OPEN_FAILED, NAND_GEOMETRY_FAILED, NAND_UNKNOWN_GEOMETRY,
// NAND_BAD_BLOCK_QUERY_FAILED, NAND_DOES_NOT_FIT). With `report` the
// writer's own messages go to standard error; without it nothing is
// printed. `fit` (may be nullptr) receives the figures read so far.
int nand_flash_fit_test(const upfw_target *target, nand_fit *fit, bool report);
// 1 when the target's partition already holds exactly what the writer
// would write there (the payload's pages in the good blocks, a short last
// page filled with 0xFF), 0 otherwise or when it cannot be read. Reads
// only; prints nothing.
int nand_flash_same_content(const payload_source &src, const upfw_target *target);
// Reads the pages the writer wrote back and compares their CRC-32 with
// `expected_crc`. NAND_OK, or 2, 3, 4, 8, 12, 13, 14. Changes nothing.
int nand_flash_check_crc(const upfw_target *target, uint32_t expected_crc,
                         const nand_progress *progress = nullptr);
