// Writes one payload into one raw NAND partition with bad-block skipping,
// and reads it back to compare its CRC-32.
#pragma once

#include <cstdint>

#include "common/fwtypes.h"

// Erases the target's partition and writes the payload at the target's
// offset in the image into its good blocks. NAND_OK, or a nand_code 1..11
// (upgrade/result_codes.h).
int nand_flash_write_file(const char *image_path, upfw_target *target);
// Reads the pages the writer wrote back and compares their CRC-32 with
// `expected_crc`. NAND_OK, or 2, 3, 4, 8, 12, 13, 14. Changes nothing.
int nand_flash_check_crc(const upfw_target *target, uint32_t expected_crc);
