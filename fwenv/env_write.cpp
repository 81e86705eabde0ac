// Writing the environment back to flash: both copies, the other one first
// and the one the store was loaded from last, so that a power cut or a
// failed write at any moment leaves at least one intact copy for the boot
// loader. Each copy is rewritten erase block by erase block (read, lay the
// image over it, unlock, erase, write, sync, lock), skipping bad NAND
// blocks. The boot loader's own save (the sim camera's) writes one copy.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "fwenv/fwenv.h"
#include "fwenv/fwenv_internal.h"
#include "platform/platform.h"

int env_mark_obsolete(int copy, int fd, int64_t position) {
  const off_t at = plat_lseek(fd, (off_t)position, SEEK_SET);
  if (at < 0) {
    fprintf(stderr, "Cannot seek to set the flag on %s \n", env_devices[copy].path);
    return (int)at;
  }
  const uint8_t obsolete = ENV_FLAG_OBSOLETE;
  const ssize_t n = plat_write(fd, &obsolete, 1);
  if (n < 0) {
    perror("Could not set obsolete flag");
    return (int)n;
  }
  return 1;
}

int env_write_blocks(int copy, int fd, const uint8_t *buffer, uint32_t count, uint32_t offset, uint8_t type) {
  const env_device *dev = &env_devices[copy];
  const uint64_t bs = dev->block_size;
  const uint64_t range_end = dev->offset / bs * bs + (uint64_t)dev->block_count * bs;
  const uint64_t erase_start = offset / bs * bs;
  const uint64_t skip = offset - erase_start;
  const uint64_t total = (skip + count + bs - 1) / bs * bs;
  if (erase_start >= range_end || total > range_end - erase_start) {
    fprintf(stderr, "End of range reached, aborting\n");
    return -1;
  }
  const uint64_t erase_len = range_end - erase_start;
  // NAND is written block by block; NOR in one pass over the whole range.
  const uint64_t write_len = type == MTD_TYPE_NAND ? bs : erase_len;
  // Bytes the passes will write: the range's bytes outside the image must
  // go back to flash as they were, so they are read first.
  const uint64_t span = type == MTD_TYPE_NAND ? total : erase_len;

  uint8_t *scratch = nullptr;
  const uint8_t *src = buffer;
  if (span > count) {
    scratch = (uint8_t *)malloc(erase_len);
    if (scratch == nullptr) {
      fprintf(stderr, "Cannot malloc %u bytes: %s\n", (unsigned)erase_len, strerror(errno));
      return -1;
    }
    const int n = env_read_blocks(copy, fd, scratch, (uint32_t)span, (uint32_t)erase_start, type);
    if (n < 0 || (uint64_t)n != span) {
      free(scratch);
      return -1;
    }
    memcpy(scratch + skip, buffer, count);
    src = scratch;
  }

  int64_t block_start = (int64_t)erase_start;
  uint64_t done = 0;
  int rc = 0;
  while (done < total) {
    const int bad = env_block_is_bad(fd, type, block_start);
    if (bad < 0) {
      rc = bad;
      break;
    }
    if ((uint64_t)block_start + write_len > range_end) {
      fprintf(stderr, "End of range reached, aborting\n");
      rc = -1;
      break;
    }
    if (bad > 0) {
      block_start += (int64_t)bs;
      continue;
    }
    const uint32_t start = (uint32_t)block_start, len = (uint32_t)write_len;
    plat_mtd_unlock(fd, start, len);
    if (plat_mtd_erase(fd, start, len) != 0) {
      fprintf(stderr, "MTD erase error on %s: %s\n", dev->path, strerror(errno));
      rc = -1;
      break;
    }
    if (plat_lseek(fd, (off_t)block_start, SEEK_SET) == -1) {
      fprintf(stderr, "Seek error on %s: %s\n", dev->path, strerror(errno));
      rc = -1;
      break;
    }
    const ssize_t n = plat_write(fd, src + done, write_len);
    if (n < 0 || (uint64_t)n != write_len) {
      fprintf(stderr, "Write error on %s: %s\n", dev->path, strerror(n < 0 ? errno : EIO));
      rc = -1;
      break;
    }
    plat_system("sync");
    plat_mtd_lock(fd, start, len);
    done += write_len;
    block_start += (int64_t)write_len;
  }
  free(scratch);
  return rc < 0 ? rc : (int)done;
}

int env_write_copy(int fd_current, int fd_target, int target) {
  uint8_t *flags = env_store.flags_field;
  switch (env_store.scheme) {
    case ENV_SCHEME_INCREMENTAL:
      *flags = (uint8_t)(*flags + 1);  // 8-bit counter, wraps 255 -> 0
      break;
    case ENV_SCHEME_BOOLEAN:
      *flags = ENV_FLAG_ACTIVE;
      break;
    case ENV_SCHEME_NONE:
      break;
    default:
      fprintf(stderr, "Unimplemented flash scheme %u \n", (unsigned)env_store.scheme);
      return -1;
  }
  const int current = env_store.current_copy;
  const env_device *dst = &env_devices[target];
  const int n = env_write_blocks(target, fd_target, env_store.image, env_devices[current].image_size,
                                 dst->offset, dst->flash_type);
  if (n < 0) return n;
  if (env_store.scheme == ENV_SCHEME_BOOLEAN) {
    // The rewritten copy is active; the one loaded from is superseded.
    env_mark_obsolete(current, fd_current, (int64_t)env_devices[current].offset + (int64_t)ENV_FLAGS_OFFSET);
  }
  return 0;
}

// Closes `fd` of `copy`, with the message on failure; 0 or -1.
static int env_close_device(int copy, int fd) {
  if (plat_close(fd) == 0) return 0;
  fprintf(stderr, "I/O error on %s: %s\n", env_devices[copy].path, strerror(errno));
  return -1;
}

// Opens both devices read-write, the copy in use first, and hands both
// descriptors to `write`; closes them again. Its result, or -1 when a
// device cannot be opened (nothing written) or closed.
static int env_with_devices(int (*write)(int fd_current, int fd_other)) {
  // Neither copy is left half written by a stop signal: it takes effect
  // when the write-back is done.
  plat_stop_guard hold;
  const int current = env_store.current_copy, other = 1 - current;
  const int fd_current = plat_open(env_devices[current].path, O_RDWR);
  if (fd_current < 0) {
    fprintf(stderr, "Can't open %s: %s\n", env_devices[current].path, strerror(errno));
    return -1;
  }
  int rc;
  const int fd_other = plat_open(env_devices[other].path, O_RDWR);
  if (fd_other < 0) {
    fprintf(stderr, "Can't open %s: %s\n", env_devices[other].path, strerror(errno));
    rc = -1;
  } else {
    rc = write(fd_current, fd_other);
    if (env_close_device(other, fd_other) != 0) rc = -1;
  }
  if (env_close_device(current, fd_current) != 0) rc = -1;
  return rc;
}

static int env_write_both(int fd_current, int fd_other) {
  const int current = env_store.current_copy, other = 1 - current;
  // The copy in use is erased only once the other copy holds the new
  // environment whole: when the other copy's write fails (it may be
  // erased or half written by then), the copy in use is the only intact
  // one and stays untouched, so that the boot loader still finds it.
  if (env_write_copy(fd_current, fd_other, other) != 0) {
    fprintf(stderr, "Environment copy %s not written, %s left as it was\n", env_devices[other].path,
            env_devices[current].path);
    return -1;
  }
  return env_write_copy(fd_current, fd_current, current);
}

static int env_write_other_only(int fd_current, int fd_other) {
  return env_write_copy(fd_current, fd_other, 1 - env_store.current_copy) == 0 ? 0 : -1;
}

int env_write_back(void) { return env_with_devices(env_write_both); }

int env_write_alternate(void) {
  const int rc = env_with_devices(env_write_other_only);
  if (rc == 0) env_store.current_copy = 1 - env_store.current_copy;
  return rc;
}
