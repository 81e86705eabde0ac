// What the file run (plan_run.cpp) and the stream run (plan_stream.cpp)
// share inside the install module.
#pragma once

#include "install/install_plan.h"

// Every partition that is not one half of the A/B pair is written in place.
bool plan_in_place(int slot);
// The bank a slot's partition belongs to: the other bank for the kernel and
// the file system, 0 for the rest.
int plan_bank_of(const install_plan &p, int slot);
// Installs one planned slot (write, read-back, record); see plan_run.cpp.
int plan_install_slot(install_plan *p, plan_write *w, const nand_progress *progress);
// Marks bank n incomplete, saying so when the mark cannot be written.
void plan_mark_incomplete(int bank);
// The run's end: the boot settings switched to the other bank, with the
// stop points around it. RUN_OK or the run's code.
int plan_switch(install_plan *p);
// The run's stream part (plan_stream.cpp): the payloads, then the in-place
// partitions and the records, for a plan whose targets are set.
int plan_apply_stream(install_plan *p, const nand_progress *progress);
