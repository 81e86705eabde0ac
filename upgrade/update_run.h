// The update run: installs one update image into the inactive bank and
// switches the boot settings to it.
#pragma once

#include <cstdint>

#include "upgrade/part_table.h"

// 0 on success; otherwise a code of the update result table or a composed
// writer/check code (0x800 | code | slot bit, code | slot bit).
int UPFW_run_update(const char *image_path);

// ---- steps of the run, also used by tests -------------------------------------

// Edits t's bootargs ("=fs" digit) and bootcmd ("ker" digit) in memory to
// name the bank other than `cur`. 0, or -4 (no "=fs" / no "ker"), -10 (the
// fs digit is not the running bank's), -9 (no bank for the kernel digit).
int switch_boot_bank(ptb *t, int cur);
// Cuts a static " ip=..." setting out of the kernel command line (up to the
// next blank), so that the new bank comes up with the address it is given.
void cut_static_ip(char *bootargs);
// AI type value from the text of /tmp/ai_type: bit t set for a decimal t of
// 0..63, 0 for any other number (no digits read as 0).
uint64_t ai_type_value(const char *text);
