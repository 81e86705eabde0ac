// The camera's partitions by name, and the record of what was last written
// into each one, kept as an environment variable named after the partition.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int PART_COUNT = 11;
// "uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2", "cfg", "oem",
// "rsd", "ai", and a twelfth entry "all" that no operation walks.
extern const char *const part_names[PART_COUNT + 1];

enum part_index {
  PART_UBOOT = 0, PART_ENV1, PART_ENV2, PART_KER1, PART_KER2,
  PART_FS1, PART_FS2, PART_CFG, PART_OEM, PART_RSD, PART_AI,
};

// What was last written into one partition; stored as the environment
// variable named after the partition in the text form
// "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ".
struct part_info {
  char name[32];
  uint32_t size;
  uint32_t ver;
  uint32_t date;
};

// Every record and the two boot settings, as the environment holds them.
struct ptb {
  part_info records[PART_COUNT];
  char bootargs[512];
  char bootcmd[512];
};

struct mtd_entry {
  char dev[32];   // "/dev/" + MTD name from /proc/mtd
  char name[32];  // partition name
};

// Index (0..10) of the partition called `name` (at most `size` characters,
// compared whole); -1 for any other name, "all" included.
int part_index_of(const char *name, size_t size);

// Parses a record's text; fields that do not scan stay zero.
void part_info_parse(const char *text, part_info *r);
// Formats the record's text form into buf (at most size - 1 characters).
void part_info_format(const part_info *r, char *buf, unsigned size);
// Stores the record under its own name (one environment write-back).
int part_info_store(part_info *r);

// Fills t from the environment: every record (absent ones zero) and the two
// boot settings (cut to their fields). 0, or -1 (t all zero) when no
// environment is loaded (hs_env_open failed).
int flprog_get_part_table(ptb *t);
// Writes bootargs and bootcmd (those not empty) with one environment
// write-back, so that a bank switch is all or nothing. With boot counting
// on (bank/boot_count.h) that write-back also arms the fallback.
// `security_version`: that of the verified image in the bank switched to
// (0 for update -S and without keys); the same write-back raises the
// security floor to it, or with boot counting makes it the pending value
// (bank/security_floor.h).
int set_boot_args(ptb *t, uint32_t security_version = 0);
// Device node of every partition from /proc/mtd ("/dev/" alone for a
// partition it does not list). 0, or -1 when the lookup cannot run.
int get_mtd_info(mtd_entry map[PART_COUNT]);
// One line of /proc/mtd as get_mtd_info reads it (a line that grep gave for
// partition `name`, or a piece of one): when it ends in the partition's
// quoted name (a blank, "name", the line end: the kernel's
// 'mtd4: 00400000 00020000 "ker2"'), writes what comes before the first ':'
// or line end (the MTD name, cut to size - 1 characters) into mtd and
// returns true; false otherwise. A line that merely holds the name
// ("uboot_ker2" for ker2, "maint" for ai) is not the partition's.
bool mtd_line_device(const char *line, const char *name, char *mtd, size_t size);
