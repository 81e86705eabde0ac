// The simulated camera's MTD devices kept in memory; see mem_flash.h.
#include "fuzz/mem_flash.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform_ops.h"
#include "sim/mtd_rules.h"

namespace {

// One taken device: a copy of its bytes, its MTD geometry and, for NAND, one bad flag per erase
// block. Up to four spare memory-file descriptors are kept so that later opens can reuse them.
struct device {
  char path[32] = "";
  plat_mtd_info info{};
  uint8_t *bytes = nullptr;
  size_t size = 0;
  bool *bad = nullptr;  // per erase block (NAND only)
  size_t blocks = 0;
  int spare[4] = {-1, -1, -1, -1};  // memory files of its length, not open now
  bool changed = false;             // since the last mem_flash_fill
};

// mem_flash_take refuses a seventeenth device with ENOSPC.
constexpr int k_devices = 16;
device g_devices[k_devices];
int g_device_count = 0;

// Descriptors open on a device: its index + 1 (0: not ours) and the access
// mode; `kept`: a device's spare memory file, kept open when closed.
constexpr int k_fds = 1024;
// Indexed by descriptor number, so any descriptor at or above k_fds is refused at open. A zero
// device field means the calls pass to the underlying ops.
struct open_fd {
  uint8_t device;
  uint8_t mode;
  bool kept;
};
open_fd g_fds[k_fds];

// g_ops is a copy of the underlying ops with nine entries replaced; g_under keeps the originals
// for paths and descriptors that are not taken devices.
plat_ops g_ops;
const plat_ops *g_under = nullptr;

// Sets errno and returns -1 in the caller's type, for example an int or an ssize_t.
template <typename T>
T fail(int err) {
  errno = err;
  return static_cast<T>(-1);
}

device *device_at(const char *path) {
  for (int i = 0; i < g_device_count; i++)
    if (strcmp(g_devices[i].path, path) == 0) return &g_devices[i];
  return nullptr;
}

device *device_of(int fd) {
  if (fd < 0 || fd >= k_fds || g_fds[fd].device == 0) return nullptr;
  return &g_devices[g_fds[fd].device - 1];
}

// Read access is refused only to write-only descriptors, and write access only to read-only ones,
// so O_RDWR passes both.
bool can(int fd, int mode) {
  const int m = g_fds[fd].mode;
  return mode == O_RDONLY ? m != O_WRONLY : m != O_RDONLY;
}

// The device for the rules: its geometry and its bad-block list.
int bad_in(void *ctx, uint64_t first, uint64_t last) {
  const device &d = *static_cast<const device *>(ctx);
  if (d.bad == nullptr) return 0;
  for (uint64_t b = first; b <= last && b < d.blocks; b++)
    if (d.bad[b]) return 1;
  return 0;
}
mtd_bad_blocks bad_blocks_of(device &d) { return {bad_in, &d}; }
mtd_geom geom_of(const device &d) {
  return {d.info.type, d.info.erasesize, d.info.writesize, d.info.oobsize, d.size};
}

int mem_open(const char *path, int flags, mode_t mode) {
  device *d = device_at(path);
  if (d == nullptr) return g_under->open(path, flags, mode);
  // A memory file of the device's length: the descriptor's position and
  // fstat behave as on the sim's device file, and no byte is stored in it.
  // A spare one of an earlier open is taken first (an open then costs one
  // seek rather than three system calls).
  const uint8_t index = static_cast<uint8_t>(d - g_devices + 1), access = static_cast<uint8_t>(flags & O_ACCMODE);
  for (int &spare : d->spare) {
    // A spare whose seek fails is skipped and stays in its slot.
    if (spare < 0 || lseek(spare, 0, SEEK_SET) != 0) continue;
    const int fd = spare;
    spare = -1;
    g_fds[fd] = {index, access, true};
    return fd;
  }
  const int fd = memfd_create("mtd", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // A descriptor past the table could not be recorded, so it is closed and reported as EMFILE.
  if (fd >= k_fds || ftruncate(fd, static_cast<off_t>(d->size)) != 0) {
    close(fd);
    return fail<int>(EMFILE);
  }
  g_fds[fd] = {index, access, false};
  return fd;
}

// The descriptor goes back to its device's first free spare slot and stays open, with kept set so
// that a second close gets EBADF. Only when all four slots are full is it really closed.
int mem_close(int fd) {
  device *d = device_of(fd);
  if (d == nullptr) {
    // A spare closed already: closed twice, as the kernel would say.
    if (fd >= 0 && fd < k_fds && g_fds[fd].kept) return fail<int>(EBADF);
    return g_under->close(fd);
  }
  g_fds[fd] = {0, 0, false};
  for (int &spare : d->spare) {
    if (spare >= 0) continue;
    spare = fd;
    g_fds[fd].kept = true;
    return 0;
  }
  return close(fd);
}

// The sim reads the device file: short at its end, nothing past it.
ssize_t copy_out(int fd, const device &d, void *buf, size_t count, off_t offset) {
  if (!can(fd, O_RDONLY)) return fail<ssize_t>(EBADF);
  if (offset < 0) return fail<ssize_t>(EINVAL);
  const uint64_t at = static_cast<uint64_t>(offset);
  if (at >= d.size) return 0;
  const size_t n = count < d.size - at ? count : static_cast<size_t>(d.size - at);
  memcpy(buf, d.bytes + at, n);
  return static_cast<ssize_t>(n);
}

// mtd_write_refusal may refuse the write with an errno or shorten n. The access check applies only
// when bytes remain. changed marks the device for the next mem_flash_fill.
ssize_t program(int fd, device &d, const void *buf, size_t count, off_t offset) {
  if (offset < 0) return fail<ssize_t>(EINVAL);
  const uint64_t at = static_cast<uint64_t>(offset);
  size_t n = count;
  const int err = mtd_write_refusal(geom_of(d), bad_blocks_of(d), at, &n);
  if (err != 0) return fail<ssize_t>(err);
  if (n > 0 && !can(fd, O_WRONLY)) return fail<ssize_t>(EBADF);
  d.changed = d.changed || n > 0;
  mtd_program(d.info.type, d.bytes + at, static_cast<const uint8_t *>(buf), n);
  return static_cast<ssize_t>(n);
}

ssize_t mem_pread(int fd, void *buf, size_t count, off_t offset) {
  const device *d = device_of(fd);
  return d == nullptr ? g_under->pread(fd, buf, count, offset) : copy_out(fd, *d, buf, count, offset);
}

ssize_t mem_pwrite(int fd, const void *buf, size_t count, off_t offset) {
  device *d = device_of(fd);
  return d == nullptr ? g_under->pwrite(fd, buf, count, offset) : program(fd, *d, buf, count, offset);
}

// The memory file's own offset holds the position, and it moves only when bytes were read.
// mem_write follows the same pattern.
ssize_t mem_read(int fd, void *buf, size_t count) {
  const device *d = device_of(fd);
  if (d == nullptr) return g_under->read(fd, buf, count);
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  const ssize_t r = copy_out(fd, *d, buf, count, pos);
  if (r > 0) lseek(fd, pos + r, SEEK_SET);
  return r;
}

ssize_t mem_write(int fd, const void *buf, size_t count) {
  device *d = device_of(fd);
  if (d == nullptr) return g_under->write(fd, buf, count);
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  const ssize_t r = program(fd, *d, buf, count, pos);
  if (r > 0) lseek(fd, pos + r, SEEK_SET);
  return r;
}

int mem_getinfo(int fd, plat_mtd_info *info) {
  const device *d = device_of(fd);
  if (d == nullptr) return g_under->mtd_getinfo(fd, info);
  *info = d->info;
  return 0;
}

// Returns 0 or 1 from the rules, or -1 with errno set.
int mem_getbadblock(int fd, int64_t offset) {
  device *d = device_of(fd);
  if (d == nullptr) return g_under->mtd_getbadblock(fd, offset);
  int bad = 0;
  const int err = mtd_bad_block(geom_of(*d), bad_blocks_of(*d), offset, &bad);
  return err != 0 ? fail<int>(err) : bad;
}

// The erase callback for mtd_erase: the rules choose each block's offset, and this resets one
// erase block to 0xFF.
int erase_block(void *ctx, uint64_t at) {
  device &d = *static_cast<device *>(ctx);
  memset(d.bytes + at, 0xFF, d.info.erasesize);
  d.changed = true;
  return 0;
}

int mem_erase(int fd, uint32_t start, uint32_t length) {
  device *d = device_of(fd);
  if (d == nullptr) return g_under->mtd_erase(fd, start, length);
  const int err = mtd_erase(geom_of(*d), bad_blocks_of(*d), start, length, erase_block, d);
  return err != 0 ? fail<int>(err) : 0;
}

// Closes the spares and clears their table entries, frees both buffers, and resets the device to
// its defaults.
void release(device *d) {
  for (int spare : d->spare)
    if (spare >= 0) {
      close(spare);
      g_fds[spare] = {0, 0, false};
    }
  free(d->bytes);
  free(d->bad);
  *d = device{};
}

// Reads geometry, bad blocks and bytes of the open device fd into d.
int take_in(int fd, device *d) {
  if (plat_mtd_getinfo(fd, &d->info) != 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  d->size = static_cast<size_t>(st.st_size);
  d->bytes = static_cast<uint8_t *>(malloc(d->size > 0 ? d->size : 1));
  if (d->bytes == nullptr) return fail<int>(ENOMEM);
  if (plat_pread(fd, d->bytes, d->size, 0) != static_cast<ssize_t>(d->size)) return fail<int>(EIO);
  if (!mtd_is_nand(d->info.type) || d->info.erasesize == 0) return 0;
  d->blocks = d->size / d->info.erasesize;
  d->bad = static_cast<bool *>(calloc(d->blocks > 0 ? d->blocks : 1, sizeof *d->bad));
  if (d->bad == nullptr) return fail<int>(ENOMEM);
  for (size_t b = 0; b < d->blocks; b++) {
    const int bad = plat_mtd_getbadblock(fd, static_cast<int64_t>(b) * d->info.erasesize);
    if (bad < 0) return -1;
    // Only a result of exactly 1 marks a block bad.
    d->bad[b] = bad == 1;
  }
  return 0;
}

}  // namespace

// Reads the device through the current plat calls. errno is saved before plat_close so that the
// close cannot replace it. The path is stored and the count raised only on success, so device_at
// never finds a half-taken device.
int mem_flash_take(const char *camera_path) {
  if (g_device_count == k_devices || strlen(camera_path) >= sizeof g_devices[0].path) return fail<int>(ENOSPC);
  const int fd = plat_open(camera_path, O_RDONLY);
  if (fd < 0) return -1;
  device *d = &g_devices[g_device_count];
  const int r = take_in(fd, d);
  const int err = errno;
  plat_close(fd);
  if (r != 0) {
    release(d);
    return fail<int>(err);
  }
  memcpy(d->path, camera_path, strlen(camera_path) + 1);
  g_device_count++;
  return 0;
}

// Installs the replaced ops, so only paths already taken are served from memory; all other calls
// pass to under.
void mem_flash_start(const plat_ops *under) {
  g_under = under;
  g_ops = *under;
  g_ops.open = mem_open;
  g_ops.close = mem_close;
  g_ops.read = mem_read;
  g_ops.write = mem_write;
  g_ops.pread = mem_pread;
  g_ops.pwrite = mem_pwrite;
  g_ops.mtd_getinfo = mem_getinfo;
  g_ops.mtd_getbadblock = mem_getbadblock;
  g_ops.mtd_erase = mem_erase;
  plat_use_ops(&g_ops);
}

// The device is marked changed because the caller may write through the returned pointer, so the
// next fill resets it.
uint8_t *mem_flash_bytes(const char *camera_path, size_t *size) {
  device *d = device_at(camera_path);
  if (d == nullptr) return nullptr;
  *size = d->size;
  d->changed = true;  // the caller may write them
  return d->bytes;
}

// Only devices changed since the last fill are rewritten. After mem_flash_fill(0xFF), every
// written device reads as erased again.
void mem_flash_fill(uint8_t byte) {
  for (int i = 0; i < g_device_count; i++) {
    device &d = g_devices[i];
    if (!d.changed) continue;
    memset(d.bytes, byte, d.size);
    d.changed = false;
  }
}

// After the table is zeroed, closes of descriptors from before pass to g_under.
void mem_flash_clear(void) {
  for (int i = 0; i < g_device_count; i++) release(&g_devices[i]);
  g_device_count = 0;
  memset(g_fds, 0, sizeof g_fds);
}
