// The sim camera's boot loader at one power-on. Private to tools/simcam.
#pragma once

#include "bank/part_table.h"

namespace simcam {

// What the boot loader did at one power-on, up to starting a kernel.
struct loader_run {
  bool defaulted;      // neither copy valid: the default environment
  bool on_trial;       // upgrade_available was not 0: the boot was counted
  bool save_failed;    // the count could not be saved
  long bootcount;      // the count of this power-on (1 when nothing is on trial)
  long bootlimit;      // 0: boot counting off
  bool alt;            // the count exceeded the limit: altbootcmd ran
  bool started;        // the command reached bootm
  char error[96];      // a command text that could not be parsed, or empty
  char bootargs[512];  // the boot arguments the kernel gets
  char kernel_part[64];  // the partition "nand read" loaded the kernel from
  int ker_bank;        // 1 or 2 from the kernel partition, else -1
  int fs_bank;         // 1 or 2 from "ubi.mtd=fsN" in the boot arguments, else -1
  ptb table;           // records and settings after the power-on
};

// One power-on of the camera the sim points at (session_open). 0, or -1
// when no environment loads.
int loader_power_on(loader_run *r);

// The boot counting of one power-on on the loaded environment: fills
// on_trial, bootcount, bootlimit, alt and save_failed, and saves the count
// while a bank is on trial (simcam_bootcount.cpp).
void loader_count_boot(loader_run *r);

}  // namespace simcam
