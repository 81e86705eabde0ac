// Steps the update run takes around its writes so that a run that must fail
// erases nothing, a camera that fell back to its old bank updates normally,
// and the boot loader (one copy, written in place) is rewritten only when
// its content changes.
#pragma once

#include "common/fwtypes.h"
#include "image/upfw_image.h"
#include "upgrade/nand_writer.h"

// At the start of the run, with boot counting on: a fallback of the boot
// loader not recorded yet (bootargs naming the bank that failed) is
// recorded as --mark-good does, its line on standard error and in the
// progress log, so that the run finds bootargs naming the running bank.
void settle_fallback_before_update(int cur);

// The writer's fit test of every selected slot against its partition (bad
// blocks counted), before the first erase. NAND_OK, or NAND_DOES_NOT_FIT
// with the writer's messages and the slot in *failed_slot. Partitions
// whose fit cannot be told are left to the writer.
int fit_selected_targets(const upfw_target targets[UPFW_SLOT_COUNT], const bool selected[UPFW_SLOT_COUNT],
                         const upfw_slot slots[UPFW_SLOT_COUNT], int *failed_slot);

// Every selected slot's payload lies inside the image file, checked before
// the first erase: an unnamed slot's payload is not verified by its CRC-32,
// and one that ran past the end would be found by the writer only after its
// partition was erased. NAND_OK (also when the image cannot be asked: the
// writer reports that), or NAND_IMAGE_READ_FAILED with the slot in
// *failed_slot and, with `report`, a line on standard error.
int payloads_inside_image(const char *image_path, const bool selected[UPFW_SLOT_COUNT],
                          const upfw_slot slots[UPFW_SLOT_COUNT], int *failed_slot, bool report);

// Writes one slot's payload with the NAND writer; a boot loader whose
// partition already holds exactly the payload is neither erased nor
// written (a line on standard output says so; the progress log reads as
// after a write). NAND_OK or the writer's code.
int write_slot_payload(const char *image_path, int slot, upfw_target *target, const nand_progress *progress);
