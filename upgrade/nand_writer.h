// Writes one payload into one raw NAND partition with bad-block skipping,
// and reads it back to compare its CRC-32.
#pragma once

#include <cstdint>

#include "common/fwtypes.h"
#include "upgrade/part_table.h"

// 0, or a code 1..11.
int nand_flash_write_file(const char *image_path, upfw_target *target);
// 0, or 2, 3, 4, 8, 12, 13, 14, 15, 17. On success the target partition's
// record in `records` is updated and stored in the environment.
int nand_flash_check_crc(upfw_target *target, uint32_t expected_crc, part_info records[PART_COUNT]);
