// The camera's two boot banks (ker1/fs1 and ker2/fs2): which one is running,
// which one bootargs and bootcmd name, and the one editor that points both
// settings at a bank.
#pragma once

#include <cstddef>

#include "bank/part_table.h"

// Boot arguments of a camera booting from flash, bank 1; 94 characters
// followed by zero bytes. Used when bootargs names no file-system bank.
constexpr size_t DEFAULT_BOOTARGS_SIZE = 128;
extern const char default_bootargs[DEFAULT_BOOTARGS_SIZE];

// The default boot arguments naming bank n (1 or 2) in buf (at most size - 1
// characters).
void default_bootargs_for_bank(int n, char *buf, size_t size);

// The bank the running system was booted from, by the kernel command line:
// 1 or 2, or -1 (no /proc/cmdline, or neither "ubi.mtd=fs1" nor "ubi.mtd=fs2").
int get_current_fs(void);
// The same from the text of the kernel command line (as read: at most 1024
// bytes, terminated): 1, 2 or -1.
int bank_of_cmdline(const char *text);

// Bank digit that follows the first `marker` ("ker" in bootcmd, "=fs" in
// bootargs) that a digit follows in `text`; -1 when there is none.
int bank_named(const char *text, const char *marker);

// ---- the bank editor ------------------------------------------------------

// What the editor found at one setting's marker ("=fs" in bootargs, "ker" in
// bootcmd).
enum bank_mark {
  BANK_MARK_SET,         // the digit after the marker now names the new bank
  BANK_MARK_MISSING,     // the setting has no marker
  BANK_MARK_OTHER_BANK,  // the digit does not name the bank switched away from
  BANK_MARK_NO_ROOM,     // "=fs" ends the field: no room for the digit
  BANK_MARK_LEFT,        // bootcmd could take the digit, left as it was
                         // because bootargs was refused
};

struct bank_switch {
  int to;                 // bank to boot next: 1 or 2
  int from;               // the bank bootargs must name now, or 0 for any
  bool default_bootargs;  // bootargs without "=fs" is replaced by the default
};

struct bank_edit {
  bank_mark fs;   // bootargs
  bank_mark ker;  // bootcmd
};

// Points t's bootargs (digit after the first "=fs") and bootcmd (digit of
// the first "ker1" or "ker2": the kernel partition) at bank
// `sw.to`, in memory only (set_boot_args writes them). bootargs is edited
// first; bootcmd only once bootargs was, so that a refused bootargs leaves
// both as they were, yet both are always examined so that each caller can
// report the faults in its own order. The kernel digit is set whatever it
// was before; a bootcmd naming neither "ker1" nor "ker2" is BANK_MARK_MISSING.
bank_edit boot_bank_edit(ptb *t, const bank_switch &sw);

// ---- banks whose contents are incomplete ------------------------------------

// A bank whose kernel or file system failed to be written after its erase
// began holds no bootable system: the update run marks it in the variable
// "upfw_incomplete" (the bank digits, e.g. "2"), and only the write-back
// that switches to that bank after a successful update of it removes the
// mark. Without a failed update the variable does not exist.
extern const char *const bank_incomplete_var;
// Whether bank n (1 or 2) is marked.
bool bank_incomplete(int n);
// Marks bank n in ONE write-back. 0, or -1.
int bank_mark_incomplete(int n);
// The variable's value without bank n, for the write-back that switches
// to n: false when n is not marked (nothing to write); otherwise true with
// *value the new text (in buf), or nullptr when no bank stays marked.
bool bank_unmarked_value(int n, char *buf, size_t size, const char **value);
