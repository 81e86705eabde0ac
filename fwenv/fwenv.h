// The boot environment store: the redundant U-Boot environment kept in two
// MTD partitions (/dev/mtd1 and /dev/mtd2), one complete copy in each.
// The boot loader reads it at every boot; this store loads it once per
// process, hands out variables and writes both copies back on every change.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- loading and variables ------------------------------------------------------

// Loads the store: reads both copies with bad-block skipping, checks their
// CRCs, chooses one (or the default environment). 0 when loaded, -1 on
// failure (messages on standard error). Never writes flash.
int hs_env_open(void);
// Releases the image buffer. Always 0.
int hs_env_close(void);

// Value of variable `name` (a view into the store, valid until the next
// hs_setenv or hs_env_close), or nullptr.
const char *hs_getenv(const char *name);
// Prints every entry as a name=value line on standard output. 0, or -1 when
// the walk stopped at an unterminated entry (or nothing is loaded).
int hs_printenv(void);
// Sets `name` to `value` (moved to the end of the list) and writes both
// copies back. 0 on success, -1 otherwise.
int hs_setenv(const char *name, const char *value);

// Sets two variables with ONE write-back, as if hs_setenv(name1, value1)
// and then hs_setenv(name2, value2) had run, so that a power cut leaves
// either both old values or both new ones on flash (the bank switch of
// bootargs and bootcmd). If either entry does not fit, nothing changes.
// 0 on success, -1 otherwise.
int hs_setenv2(const char *name1, const char *value1, const char *name2, const char *value2);
// Sets n variables (names[i] to values[i], in that order; a nullptr value
// removes the variable) with ONE write-back, as if hs_setenv had run for
// each in turn: a power cut leaves
// all old values or all new ones on flash. If any entry does not fit,
// nothing changes. 0 on success, -1 otherwise (also for n < 1).
int hs_setenv_many(const char *const names[], const char *const values[], int n);

// Sets `name` to `value` and saves the environment the way the camera's
// boot loader saves it: only the copy the store was NOT loaded from is
// written (its flags byte advanced as in a write-back), and that copy is
// the one in use from then on, so that successive saves alternate between
// the two copies. The tool itself always writes both copies; the sim
// camera's boot loader saves its boot count this way. 0, or -1 after the
// messages.
int hs_setenv_alternate(const char *name, const char *value);

// ---- what the loaded store stands on ------------------------------------------------

// How the flags bytes of the two copies say which one is newer.
enum env_flag_scheme : unsigned {
  ENV_SCHEME_NONE = 0,         // nothing loaded
  ENV_SCHEME_BOOLEAN = 1,      // both copies on NOR: active 1 / obsolete 0
  ENV_SCHEME_INCREMENTAL = 2,  // both copies on NAND: 8-bit counter, wraps
};

// The copy the store was loaded from (and is written back to last).
struct env_copy_info {
  int copy;                // 0 (/dev/mtd1) or 1 (/dev/mtd2)
  const char *path;        // its device node
  uint8_t flags;           // the flags byte of the image in memory
  env_flag_scheme scheme;  // the flag scheme of the two copies
};

// Fills *info for the loaded store. 0, or -1 when nothing is loaded.
int hs_env_copy_info(env_copy_info *info);
// 1 when neither copy was intact and the store holds the built-in default
// environment (until a write-back puts it on flash), 0 when it holds what
// a copy on flash holds, -1 when nothing is loaded.
int hs_env_defaulted(void);

// ---- the on-flash image, for the sim camera and tests -------------------------------

// Flags of the boolean scheme.
constexpr uint8_t ENV_FLAG_ACTIVE = 1;
constexpr uint8_t ENV_FLAG_OBSOLETE = 0;

// One copy: CRC word (little endian) of the data area, flags byte, data area.
constexpr size_t ENV_CRC_OFFSET = 0;
constexpr size_t ENV_FLAGS_OFFSET = 4;
constexpr size_t ENV_DATA_OFFSET = 5;

// Builds a complete environment image in image[image_size]: the entries
// (each "name=value") one after another, a terminating empty string, zero
// fill, the flags byte and the CRC word. 0, or -1 when they do not fit.
int env_build_image(uint8_t *image, size_t image_size, uint8_t flags,
                    const char *const *entries, size_t count);
