// Loading the boot environment: the built-in device table, reading both
// copies with bad-block skipping, the CRC check and the choice of the copy
// in force, or the default environment when neither copy is intact.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "common/crc32.h"
#include "common/le.h"
#include "fwenv/fwenv.h"
#include "fwenv/fwenv_internal.h"
#include "platform/platform.h"

env_device env_devices[2];
env_state env_store;

// Both copies fill the first half of the first 512 KiB erase block of
// their partition; that one block is each copy's range.
static const env_device env_builtin_devices[2] = {
    {"/dev/mtd1", 0, 0x40000, 0x80000, 1, 0},
    {"/dev/mtd2", 0, 0x40000, 0x80000, 1, 0},
};

// The table hs_env_open reads: the built-in one, unless a test or fuzz
// target put a smaller one in place (fwenv_test_support.h), so that a
// load does not cost a CRC over 256 KiB twice per input. Nothing in the
// tool sets it.
static const env_device *env_table = env_builtin_devices;

void env_use_device_table(const env_device *table) { env_table = table != nullptr ? table : env_builtin_devices; }

uint32_t env_data_size(void) {
  const uint32_t size = env_devices[env_store.current_copy & 1].image_size;
  return size > ENV_DATA_OFFSET ? size - (uint32_t)ENV_DATA_OFFSET : 0;
}

int env_setup_devices(void) {
  for (int i = 0; i < 2; i++) {
    const uint8_t type = env_devices[i].flash_type;
    env_devices[i] = env_table[i];
    env_devices[i].flash_type = type;
  }
  for (int i = 0; i < 2; i++) {
    struct stat st;
    if (plat_stat(env_devices[i].path, &st) != 0) {
      fprintf(stderr, "Cannot access MTD device %s: %s\n", env_devices[i].path, strerror(errno));
      return -1;
    }
  }
  return 0;
}

int env_block_is_bad(int fd, uint8_t type, int64_t block_start) {
  if (type != MTD_TYPE_NAND) return 0;
  const int rc = plat_mtd_getbadblock(fd, block_start);
  if (rc < 0) perror("Cannot read bad block mark");
  return rc;
}

int env_read_blocks(int copy, int fd, uint8_t *buffer, uint32_t count, uint32_t offset, uint8_t type) {
  const env_device *dev = &env_devices[copy];
  const uint64_t bs = dev->block_size;
  int64_t block_start = (int64_t)(offset / bs * bs);
  uint64_t skip = offset - (uint64_t)block_start;
  uint64_t step, range_end, chunk;
  if (type == MTD_TYPE_NAND) {
    step = bs;
    range_end = dev->offset / bs * bs + (uint64_t)dev->block_count * bs;
    chunk = count < bs - skip ? count : bs - skip;
  } else {
    step = 0;
    range_end = (uint64_t)offset + count;
    chunk = count;
  }
  uint64_t done = 0;
  while (done < count) {
    const int bad = env_block_is_bad(fd, type, block_start);
    if (bad < 0) return -1;
    if ((uint64_t)block_start + skip + chunk > range_end) {
      fprintf(stderr, "Too few good blocks within range\n");
      return -1;
    }
    if (bad > 0) {
      block_start += (int64_t)step;
      continue;
    }
    plat_lseek(fd, (off_t)(block_start + (int64_t)skip), SEEK_SET);
    const ssize_t n = plat_read(fd, buffer + done, chunk);
    if (n < 0 || (uint64_t)n != chunk) {
      fprintf(stderr, "Read error on %s: %s\n", dev->path, strerror(n < 0 ? errno : EIO));
      return -1;
    }
    done += chunk;
    chunk = step < count - done ? step : count - done;
    skip = 0;
    block_start += (int64_t)step;
  }
  return (int)done;
}

int env_read_copy(int copy, int fd, uint8_t *image) {
  env_device *dev = &env_devices[copy];
  plat_mtd_info info;
  if (plat_mtd_getinfo(fd, &info) != 0) {
    perror("Cannot get MTD information");
    return -1;
  }
  if (info.type != MTD_TYPE_NOR && info.type != MTD_TYPE_NAND) {
    fprintf(stderr, "Unsupported flash type %u\n", (unsigned)info.type);
    return -1;
  }
  dev->flash_type = info.type;
  const int n = env_read_blocks(copy, fd, image, dev->image_size, dev->offset, dev->flash_type);
  return (n >= 0 && (uint32_t)n == dev->image_size) ? 0 : -1;
}

int env_load_copy(int copy, uint8_t *image) {
  const env_device *dev = &env_devices[copy];
  const int fd = plat_open(dev->path, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "Can't open %s: %s\n", dev->path, strerror(errno));
    return -1;
  }
  int rc = env_read_copy(copy, fd, image);
  if (plat_close(fd) != 0) {
    fprintf(stderr, "I/O error on %s: %s\n", dev->path, strerror(errno));
    rc = -1;
  }
  return rc;
}

static void env_point_into(uint8_t *buffer) {
  env_store.crc_field = buffer + ENV_CRC_OFFSET;
  env_store.flags_field = buffer + ENV_FLAGS_OFFSET;
  env_store.data = (char *)(buffer + ENV_DATA_OFFSET);
}

// 1 when the data area of `image` matches its CRC word.
static int env_copy_intact(const uint8_t *image, uint32_t image_size) {
  const uint32_t data_size = image_size - (uint32_t)ENV_DATA_OFFSET;
  return crc32(0, image + ENV_DATA_OFFSET, data_size) == le32_get(image + ENV_CRC_OFFSET);
}

int env_choose_copy(env_flag_scheme scheme, uint8_t flag0, uint8_t flag1) {
  if (scheme == ENV_SCHEME_BOOLEAN) {
    if (flag0 == ENV_FLAG_ACTIVE && flag1 == ENV_FLAG_OBSOLETE) return 0;
    if (flag0 == ENV_FLAG_OBSOLETE && flag1 == ENV_FLAG_ACTIVE) return 1;
    if (flag0 == flag1) return 0;
    if (flag0 == 0xFF) return 0;
    if (flag1 == 0xFF) return 1;
    return 0;
  }
  if (scheme == ENV_SCHEME_INCREMENTAL) {
    // A counter that has just wrapped from 255 to 0 is the newer one.
    if (flag0 == 255 && flag1 == 0) return 1;
    if (flag0 == 0 && flag1 == 255) return 0;
    return flag1 > flag0 ? 1 : 0;
  }
  fprintf(stderr, "Unknown flag scheme %u \n", (unsigned)scheme);
  return -1;
}

// Forgets a store that is not (or no longer) valid. Lookups, prints and
// sets refuse to work on it, so nothing a failed load read can reach flash.
static void env_forget(uint8_t *a, uint8_t *b) {
  free(a);
  if (b != a) free(b);
  env_store.image = nullptr;
  env_store.crc_field = nullptr;
  env_store.flags_field = nullptr;
  env_store.data = nullptr;
  env_store.scheme = ENV_SCHEME_NONE;
  env_store.current_copy = 0;
  env_store.loaded = 0;
  env_store.defaulted = 0;
}

// Allocates a zero-filled image buffer for `copy`, with the message when
// memory is short.
static uint8_t *env_alloc_image(int copy) {
  const uint32_t size = env_devices[copy].image_size;
  uint8_t *p = (uint8_t *)calloc(1, size);
  if (p == nullptr) fprintf(stderr, "Not enough memory for environment (%ld bytes)\n", (long)size);
  return p;
}

int hs_env_open(void) {
  hs_env_close();  // a second load starts from nothing
  if (env_setup_devices() != 0) return -1;

  uint8_t *a = env_alloc_image(0);
  if (a == nullptr) return -1;
  env_store.image = a;
  env_point_into(a);
  env_store.current_copy = 0;
  if (env_load_copy(0, a) != 0) {
    env_forget(a, nullptr);
    return -1;
  }
  const int good0 = env_copy_intact(a, env_devices[0].image_size);
  const uint8_t flag0 = a[ENV_FLAGS_OFFSET];

  uint8_t *b = env_alloc_image(1);
  if (b == nullptr) {
    env_forget(a, nullptr);
    return -1;
  }
  if (env_load_copy(1, b) != 0) {
    env_forget(a, b);
    return -1;
  }

  const uint8_t t0 = env_devices[0].flash_type, t1 = env_devices[1].flash_type;
  if (t0 == MTD_TYPE_NOR && t1 == MTD_TYPE_NOR) {
    env_store.scheme = ENV_SCHEME_BOOLEAN;
  } else if (t0 == MTD_TYPE_NAND && t1 == MTD_TYPE_NAND) {
    env_store.scheme = ENV_SCHEME_INCREMENTAL;
  } else {
    fprintf(stderr, "Incompatible flash types!\n");
    env_forget(a, b);
    return -1;
  }
  const int good1 = env_copy_intact(b, env_devices[1].image_size);
  const uint8_t flag1 = b[ENV_FLAGS_OFFSET];

  int chosen, defaulted = 0;
  if (good0 && !good1) {
    chosen = 0;
  } else if (good1 && !good0) {
    chosen = 1;
  } else if (!good0 && !good1) {
    fprintf(stderr, "Warning: Bad CRC, using default environment\n");
    if (env_devices[0].image_size - ENV_DATA_OFFSET < DEFAULT_ENVIRONMENT_SIZE) {
      env_forget(a, b);
      return -1;
    }
    memcpy(a + ENV_DATA_OFFSET, default_environment, DEFAULT_ENVIRONMENT_SIZE);
    chosen = 0;
    defaulted = 1;
  } else {
    chosen = env_choose_copy(env_store.scheme, flag0, flag1);
    if (chosen < 0) {
      env_forget(a, b);
      return -1;
    }
  }

  uint8_t *keep = chosen ? b : a;
  free(chosen ? a : b);
  env_store.image = keep;
  env_point_into(keep);
  env_store.current_copy = chosen;
  env_store.loaded = 1;
  env_store.defaulted = defaulted;
  return 0;
}

int hs_env_close(void) {
  env_forget(env_store.image, nullptr);
  return 0;
}

int hs_env_copy_info(env_copy_info *info) {
  if (!env_store.loaded || info == nullptr) return -1;
  info->copy = env_store.current_copy;
  info->path = env_devices[env_store.current_copy].path;
  info->flags = *env_store.flags_field;
  info->scheme = env_store.scheme;
  return 0;
}

int hs_env_defaulted(void) { return env_store.loaded ? env_store.defaulted : -1; }
