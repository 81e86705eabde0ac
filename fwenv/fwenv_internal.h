// The environment store's own parts: the device table, the loaded state and
// the helpers shared by load, write-back and variable access. Only fwenv/
// and its tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fwenv/fwenv.h"

// One row of the built-in device table (one per copy).
struct env_device {
  char path[16];         // device node, e.g. "/dev/mtd1"
  uint32_t offset;       // byte offset of the image within the device
  uint32_t image_size;   // size of the image in bytes
  uint32_t block_size;   // erase-block size in bytes
  uint32_t block_count;  // erase blocks the copy may occupy, from offset's block
  uint8_t flash_type;    // MTD type when the copy was last read; 0 until then
};

constexpr uint8_t MTD_TYPE_NOR = 3;
constexpr uint8_t MTD_TYPE_NAND = 4;

// The loaded store, one per process.
struct env_state {
  uint8_t *image;         // image_size bytes of the current copy (heap)
  uint8_t *crc_field;     // image + 0
  uint8_t *flags_field;   // image + 4
  char *data;             // image + 5
  env_flag_scheme scheme;
  int current_copy;       // 0 or 1: the copy the store was loaded from
  int loaded;             // 1 after a successful hs_env_open
  int defaulted;          // 1 while the image is the built-in default environment
};

extern env_device env_devices[2];
extern env_state env_store;

// Built-in default environment (180 bytes: three entries, then two NULs).
extern const char default_environment[];
constexpr size_t DEFAULT_ENVIRONMENT_SIZE = 180;

// Start of the entry's value when `entry` is the variable `name`, else nullptr.
// Never reads past the end of `name` or past the entry's NUL.
const char *env_match(const char *name, const char *entry);
// Bytes of the data area of the loaded image.
uint32_t env_data_size(void);

// ---- loading ---------------------------------------------------------------------

// Fills env_devices from the built-in table (keeping the flash types read so
// far) and checks that both nodes exist. 0, or -1 after the message.
int env_setup_devices(void);
// Reads copy `copy` (0 or 1) into image[image_size of the copy]: opens its
// device read-only, notes its flash type, reads with bad-block skipping and
// closes it. 0, or -1 after the message.
int env_load_copy(int copy, uint8_t *image);
// The same on the open descriptor `fd` of the copy's device.
int env_read_copy(int copy, int fd, uint8_t *image);
int env_read_blocks(int copy, int fd, uint8_t *buffer, uint32_t count, uint32_t offset, uint8_t type);
// 1 bad, 0 good (always on NOR), negative after the message.
int env_block_is_bad(int fd, uint8_t type, int64_t block_start);
// The copy to use when both are intact, by the flag scheme; -1 (with the
// message) for a scheme without a choice rule.
int env_choose_copy(env_flag_scheme scheme, uint8_t flag0, uint8_t flag1);

// ---- writing back ------------------------------------------------------------------

// Writes the store's image to both copies: the other copy first, the
// current copy last. 0 when both were written and both devices closed,
// negative otherwise; when the other copy's write fails the current copy
// is not touched.
int env_write_back(void);
// Writes the store's image to the other copy only, which then becomes the
// current copy (the boot loader's own save). 0, or negative.
int env_write_alternate(void);
int env_write_copy(int fd_current, int fd_target, int target);
int env_write_blocks(int copy, int fd, const uint8_t *buffer, uint32_t count, uint32_t offset, uint8_t type);
int env_mark_obsolete(int copy, int fd, int64_t position);
