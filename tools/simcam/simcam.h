// The sim camera tool: creates a complete simulated camera in a directory
// (flash partitions, boot environment, kernel files, device files, stand-in
// programs), prints its boot environment as the boot loader loads it, and
// simulates its boot. Tests of other modules link this library to make
// their fixtures; the upfw-simcam program is its command line.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SIMCAM_PART_COUNT = 11;
constexpr int SIMCAM_MAX_BAD = 64;  // bad erase blocks per partition
constexpr int SIMCAM_MAX_IMAGES = 8;
constexpr int SIMCAM_MAX_KEYS = 4;     // --key files installed in etc/upfw/keys

// Per-partition choices: size and bad erase blocks.
struct simcam_part_opt {
  uint32_t size;                  // bytes
  int bad_count;
  uint32_t bad[SIMCAM_MAX_BAD];   // erase-block indices within the partition
};

struct simcam_options {
  uint32_t page_size;        // 2048 or 4096
  uint32_t oob_size;         // 64, 128 (2048 pages) or 200 (4096 pages)
  uint32_t erase_size;       // 128 KiB for 2048 pages, 256 KiB for 4096
  int bank;                  // running bank: 1 or 2
  int nor_env;               // env1/env2 are NOR
  simcam_part_opt parts[SIMCAM_PART_COUNT];  // in partition-table order
  char chipinfo[64];         // stored as "chipinfo" when not empty
  int eeprom;                // dev/i2c-2 present
  char eeprom_code[64];      // product code at EEPROM addresses 0..31
  char sensor[64];           // tmp/sensor_type when not empty
  char ai_type[16];          // tmp/ai_type content; empty: no file
  int ai_update;             // tmp/ai_update present
  int ai_mount;              // /mnt/nand4 listed in proc/mounts
  uint32_t fw_version;       // kernel and file-system version word
  uint32_t fw_date;          // date word of every installed payload
  uint32_t uboot_version;    // boot-loader version word
  int dev_mem;               // dev/mem present
  uint32_t phy_id;           // MDIO read-data value
  char bootargs[512];        // empty: the running bank's default
  char bootcmd[512];         // empty: the running bank's default
  int records;               // partition records in the environment
  uint32_t bootlimit;        // stored as "bootlimit" when not 0 (boot counting)
  int force;                 // create into a non-empty directory
  int key_count;             // public key files to install (--key)
  const char *keys[SIMCAM_MAX_KEYS];  // their paths, as given on the command line
};

// Fills o with the default camera.
void simcam_default_options(simcam_options *o);

// Applies the create options argv[0..argc) to o (starting from whatever o
// holds). 0, or -1 after one line on standard error.
int simcam_parse_create_args(int argc, char *const *argv, simcam_options *o);

// Creates the camera in dir (made when missing). 0, or -1 after one line on
// standard error. Refuses a non-empty directory unless o->force.
int simcam_create(const char *dir, const simcam_options *o);

// Loads the environment of the camera in dir as the boot loader does and
// prints the copy chosen, its flags byte, the scheme, whether the default
// environment was used, and every variable. 0, or -1 when it does not load.
int simcam_print_env(const char *dir);
// The environment device the boot loader would load from (1 for /dev/mtd1,
// 2 for /dev/mtd2, 0 when neither copy is valid and the default
// environment is used), or -1 when none loads. Prints nothing.
int simcam_env_in_use(const char *dir);

// Result of a simulated boot.
enum simcam_boot_status {
  SIMCAM_BOOTABLE = 0,
  SIMCAM_NOT_BOOTABLE = 1,
  SIMCAM_BOOT_ERROR = 2,  // the camera or an image could not be read
};

// What the boot loader partition holds.
enum simcam_loader_state {
  SIMCAM_LOADER_UNCHECKED = 0,  // no boot loader known to compare with (no ledger row, no image's)
  SIMCAM_LOADER_OLD,            // the camera's installed boot loader, whole
  SIMCAM_LOADER_NEW,            // an image's boot loader for this camera's memory size, whole
  SIMCAM_LOADER_NONE,           // no whole boot loader of this camera: it does not start
};

// What the AI partition holds.
enum simcam_ai_state {
  SIMCAM_AI_UNKNOWN = 0,  // it cannot be read
  SIMCAM_AI_OLD,          // the camera's installed AI payload
  SIMCAM_AI_NEW,          // an image's AI payload
  SIMCAM_AI_ERASED,       // every good erase block reads 0xFF
  SIMCAM_AI_TORN,         // neither erased nor a known payload
};

// Everything one simulated boot found.
struct simcam_boot_report {
  simcam_boot_status status;
  simcam_loader_state loader;
  simcam_ai_state ai;
  int bank;  // the bank whose kernel the boot loader started (1 or 2), 0 none
  bool env_default;  // neither environment copy was valid: the default environment was used
};

// One power-on of the camera in dir: the boot loader counts the boot while
// a bank is on trial (upgrade_available not 0; saved to one environment
// copy, alternating), runs bootcmd, or altbootcmd once bootcount exceeds a
// bootlimit that is not 0, and starts the kernel of the partition that command
// reads with the boot arguments it leaves (written to DIR/proc/cmdline).
// Bootable when that bank's kernel and file system hold a known payload
// (the camera's own, or the kernel and fs slots of the images) matching
// their partition records and the bank is not listed in
// DIR/sim/failing_banks. First of all the boot loader partition must hold
// the camera's installed boot loader or an image's boot loader of the same
// memory size whole, or nothing starts (not checked when neither is known).
// The AI partition's state is reported too. quiet: print nothing on
// standard output.
simcam_boot_status simcam_boot(const char *dir, const char *const *images, int image_count,
                               int quiet);

// The same, with what the boot found in *report.
simcam_boot_status simcam_boot_detail(const char *dir, const char *const *images, int image_count, int quiet,
                                      simcam_boot_report *report);

// Options of the power-on loop.
struct simcam_power_opt {
  int max_power_ons;   // power-ons before giving up (at least 1)
  const char *update;  // the update tool; nullptr: the one beside upfw-simcam
  int quiet;           // print nothing of the boots on standard output
};

// Powers the camera in dir on (simcam_boot, boot counting included) until a
// bank comes up, at most p.max_power_ons times, and then runs
// `update --mark-good` on it as the start-up scripts do. SIMCAM_BOOTABLE
// when a bank came up and was marked, SIMCAM_NOT_BOOTABLE when none came
// up, SIMCAM_BOOT_ERROR when the camera, an image or the tool failed.
int simcam_power_on(const char *dir, const char *const *images, int image_count, const simcam_power_opt &p);

// Parses a version word ("a.b.c.d" or "0xHEX"), a date word ("Y/M/D") and a
// byte count (decimal with an optional K or M suffix). 0, or -1.
int simcam_parse_version(const char *text, uint32_t *out);
int simcam_parse_date(const char *text, uint32_t *out);
int simcam_parse_size(const char *text, uint32_t *out);
