// The boot environment store: the redundant U-Boot environment kept in two
// MTD partitions (/dev/mtd1 and /dev/mtd2), one complete copy in each.
// The boot loader reads it at every boot; this store loads it once per
// process, hands out variables and writes both copies back on every change.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- data model -------------------------------------------------------------

// One row of the built-in device table (one per copy).
struct env_device {
  char path[16];         // device node, e.g. "/dev/mtd1"
  uint32_t offset;       // byte offset of the image within the device
  uint32_t image_size;   // size of the image in bytes
  uint32_t block_size;   // erase-block size in bytes
  uint32_t block_count;  // erase blocks the copy may occupy, from offset's block
  uint8_t flash_type;    // MTD type when the copy was last read; 0 until then
};

enum env_flag_scheme : unsigned {
  ENV_SCHEME_NONE = 0,         // the load has not read both copies yet
  ENV_SCHEME_BOOLEAN = 1,      // both copies on NOR: active 1 / obsolete 0
  ENV_SCHEME_INCREMENTAL = 2,  // both copies on NAND: 8-bit counter, wraps
};

constexpr uint8_t ENV_FLAG_ACTIVE = 1;
constexpr uint8_t ENV_FLAG_OBSOLETE = 0;
constexpr uint8_t MTD_TYPE_NOR = 3;
constexpr uint8_t MTD_TYPE_NAND = 4;

// On-flash image: CRC word (little endian), flags byte, data area.
constexpr size_t ENV_CRC_OFFSET = 0;
constexpr size_t ENV_FLAGS_OFFSET = 4;
constexpr size_t ENV_DATA_OFFSET = 5;

// The loaded store, one per process.
struct env_state {
  uint8_t *image;         // image_size bytes of the current copy (heap)
  uint8_t *crc_field;     // image + 0
  uint8_t *flags_field;   // image + 4
  char *data;             // image + 5
  env_flag_scheme scheme;
  int current_copy;       // 0 or 1: the copy the store was loaded from
  int loaded;             // 1 after a successful hs_env_open
};

extern env_device env_devices[2];
extern env_state env_store;

// Built-in default environment (180 bytes: three entries, then two NULs).
extern const char default_environment[];
constexpr size_t DEFAULT_ENVIRONMENT_SIZE = 180;

// ---- public operations ---------------------------------------------------------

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

// ---- within the store ------------------------------------------------------------

// Start of the entry's value when `entry` is the variable `name`, else nullptr.
// Never reads past the end of `name` or past the entry's NUL.
const char *env_match(const char *name, const char *entry);
uint32_t env_data_size(void);
int env_setup_devices(void);
int env_device_io(int open_mode);
int env_read_copy(int fd);
int env_read_blocks(int copy, int fd, uint8_t *buffer, uint32_t count, uint32_t offset, uint8_t type);
int env_block_is_bad(int fd, uint8_t type, int64_t block_start);
int env_write_copy(int fd_current, int fd_target, int target);
int env_write_blocks(int copy, int fd, const uint8_t *buffer, uint32_t count, uint32_t offset, uint8_t type);
int env_mark_obsolete(int copy, int fd, int64_t position);

// ---- for the sim camera and tests ---------------------------------------------------

// Builds a complete environment image in image[image_size]: the entries
// (each "name=value") one after another, a terminating empty string, zero
// fill, the flags byte and the CRC word. 0, or -1 when they do not fit.
int env_build_image(uint8_t *image, size_t image_size, uint8_t flags,
                    const char *const *entries, size_t count);
