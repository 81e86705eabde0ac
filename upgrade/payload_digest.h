// The bytes installed are the bytes verified: with a signed image checked
// before the run (trust/image_trust.h), the run compares the header it has
// read with the signed one, and each payload's SHA-256 is computed from the
// very bytes the writer reads for the partition.
#pragma once

#include "common/fwtypes.h"
#include "image/upfw_image.h"
#include "upgrade/nand_writer.h"

// True without a checked image, or when header is the signed header;
// otherwise false after a message on standard error.
bool signed_header_unchanged(const upfw_header &header);

// Writes slot `slot`'s payload to the target's partition, like
// nand_flash_write_file. With a checked image the writer's reads are hashed
// and a mismatch gives NAND_DIGEST_MISMATCH after the partition was written
// (before its record is stored); a boot loader is read into memory and
// checked first, and only then written, from memory, so that no unverified
// byte reaches the boot loader's single copy.
int write_signed_payload(const char *image_path, int slot, upfw_target *t, const nand_progress *progress = nullptr);
