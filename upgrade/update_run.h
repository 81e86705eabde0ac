// The steps of the update run: the running bank, the boot settings pointed
// at the other bank, the slots chosen and the records stored.
#pragma once

#include <cstdint>

#include "bank/part_table.h"
#include "common/fwtypes.h"
#include "image/upfw_image.h"
#include "upgrade/nand_writer.h"
#include "common/result_codes.h"

// The run itself, UPFW_run_update, is in install/install_plan.h: it builds
// the install plan with these steps and applies it.

// ---- steps of the run, shared by the plan, the dry run and tests ------------------

// What the run writes: one target per image slot, and which are selected.
struct run_targets {
  upfw_target target[UPFW_SLOT_COUNT];
  bool selected[UPFW_SLOT_COUNT];
};
// Reads the partition records, the boot settings and the device map, and
// points the boot settings (in memory) at the bank other than `cur`, with
// the run's messages. RUN_OK, or RUN_BAD_BOOT_SETTINGS and the codes of
// switch_boot_bank. Changes nothing outside *table and map. `settled`, when
// given, stands for the environment's records and settings (the dry run's
// view after a pending fallback record).
int prepare_banks(int cur, ptb *table, mtd_entry map[PART_COUNT], const ptb *settled = nullptr);
// Chooses the slots to write and their partitions and devices (part and dev
// of each selected target; the rest of the target stays zero). RUN_OK, or
// RUN_FILESYS_FAILED / RUN_KERNEL_FAILED for a missing payload. Only reads.
int choose_targets(const upfw_header &header, const ptb &table, const mtd_entry map[PART_COUNT], int cur,
                   run_targets *r);
// Copies slot s's place, size, version and date into t, as the run writes it.
void fill_target(const upfw_slot &s, upfw_target *t);
// The block that introduces one slot's write ("Update PART partition:[i]"
// and the target's fields).
void print_target(const upfw_target &t, int slot);
// Slot bit of a failed slot in the composed result.
int slot_bit(int slot);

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
