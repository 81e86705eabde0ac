// Boot counting: the automatic return to the old bank. A boot loader built
// with boot counting (the count kept in the environment) carries "bootlimit"
// in its default environment. While "upgrade_available" is not 0 it adds one
// to "bootcount" at every power-on and, once the count exceeds the limit,
// runs "altbootcmd" instead of "bootcmd". A bank switch arms that; the
// running system confirms a good boot (update --mark-good) or records the
// fallback. Without a positive "bootlimit" none of this writes anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bank/part_table.h"

// A boot-counting variable's value as the camera's boot loader reads it:
// the decimal digits it starts with, 0 when it starts with none (empty,
// "yes", " 3", "-1"), the rest ignored ("3abc" and "3 " are 3), kept in 32
// bits as on the camera's processor (a longer number wraps modulo 2^32:
// 4294967299 is 3). The tool itself writes these variables only as plain
// decimal digits.
uint32_t boot_env_number(const char *text);

// Each field read with boot_env_number, as the boot loader reads it.
struct boot_count_state {
  uint32_t limit;   // "bootlimit"; counting is on when it is not 0
  bool pending;     // "upgrade_available" is not 0: a bank is on trial
  uint32_t count;   // "bootcount" (0 when absent)
  int trial_bank;   // the bank bootargs names: 1, 2 or -1
};

// Reads the state from the loaded environment; true when counting is on.
bool boot_count_read(boot_count_state *s);

// Writes t's bootargs and bootcmd (the bank switch) together with
// "altbootcmd" (the bank the camera runs now, with its boot arguments),
// "upgrade_available=1" and "bootcount=0", in ONE write-back. The
// environment still holds the settings switched away from. The result of
// the write-back (0 or -1); -1 without writing anything when the running
// bank's boot arguments cannot be put into altbootcmd safely
// (bank/fallback_command.h; the reason goes to standard error).
// `security_version` becomes the pending value when it is above the
// security floor (bank/security_floor.h), in the same write-back.
int boot_count_switch(const ptb *t, uint32_t security_version = 0);
// Whether that switch could be written, asked before anything else is
// (the update run, before its first erase): 0, or -1 with the reason on
// standard error. 0 when boot counting is off. `fallback_recorded`: a
// pending fallback is recorded before the switch, so the armed command is
// rebuilt, not kept.
int boot_count_switch_check(bool fallback_recorded);

enum boot_settle {
  SETTLE_NOTHING = 0,    // nothing pending, or not to be confirmed here
  SETTLE_CONFIRMED = 1,  // the bank on trial runs: confirmed
  SETTLE_FELL_BACK = 2,  // the boot loader fell back: recorded
};

// Settles a pending trial from the running bank `cur` (get_current_fs):
// when `cur` is the bank on trial and `may_confirm`, confirms it
// (upgrade_available=0, bootcount=0, and the pending security version
// becomes the floor); when it is the other bank, points bootargs and
// bootcmd back at `cur` with the same two variables (nothing stays
// pending), in one write-back. `line` receives the text to show (one line, or empty).
// A boot_settle, or -1 when nothing could be settled (unknown running bank,
// settings without a bank, failed write-back; the reason is in `line`).
int boot_count_settle(int cur, bool may_confirm, char *line, size_t size);

// A fallback the next update records before anything else (as
// boot_count_settle(cur, false, ...) does): the bank on trial that did not
// start, the running bank the settings go back to, and those settings.
struct boot_fallback {
  int failed_bank;
  int back_on_bank;
  long failed_boots;  // boots of the failed bank before the return
  ptb settings;       // bootargs and bootcmd as the record writes them
};
// Only reads: true when counting is on, a trial is pending, the running
// bank `cur` is known and is not the bank on trial, and the settings name a
// bank to point back at; *f is then filled in.
bool boot_count_fallback_due(int cur, boot_fallback *f);
// The line that tells of a recorded fallback.
void boot_fallback_line(int failed_bank, long boots, int back_on_bank, char *line, size_t size);

// The --show line of the pending state (bank on trial, boot count,
// limit), or an empty text when counting is off.
void boot_count_show_line(char *line, size_t size);
