// The update run: installs one update image into the inactive bank and
// switches the boot settings to it.
#pragma once

#include <cstdint>

#include "bank/part_table.h"
#include "common/fwtypes.h"
#include "upgrade/result_codes.h"

// RUN_OK on success; otherwise a run_code, or a slot's composed code
// (nand_code | RUN_WRITE_FAILED when the writer failed | the slot's bit).
int UPFW_run_update(const char *image_path);

// ---- steps of the run, also used by tests -------------------------------------

// Edits t's bootargs ("=fs" digit) and bootcmd ("ker" digit) in memory to
// name the bank other than `cur`, with the run's messages. RUN_OK, or
// RUN_BAD_BOOT_SETTINGS (no "=fs" / no "ker"), RUN_FILESYS_FAILED (the fs
// digit is not the running bank's), RUN_KERNEL_FAILED (no room for the
// kernel digit).
int switch_boot_bank(ptb *t, int cur);
// Cuts a static " ip=..." setting out of the kernel command line (up to the
// next blank), so that the new bank comes up with the address it is given.
void cut_static_ip(char *bootargs);
// AI type value from the text of /tmp/ai_type: bit t set for a decimal t of
// 0..63, 0 for any other number (no digits read as 0).
uint64_t ai_type_value(const char *text);
// After a good read-back: the new size, version and date go into the
// target partition's record in `records`, which is then stored in the
// environment. NAND_OK, NAND_UNKNOWN_PART (no partition of the target's
// name; nothing changes) or NAND_RECORD_NOT_STORED (the record in
// `records` is already new).
int store_part_record(const upfw_target *target, part_info records[PART_COUNT]);
