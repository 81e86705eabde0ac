// The device side of the platform layer: the real Linux calls that the tool
// makes on the camera.
#include "platform/platform_impl.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

int dev_open(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }
int dev_close(int fd) { return close(fd); }
ssize_t dev_read(int fd, void *buf, size_t count) { return read(fd, buf, count); }
ssize_t dev_write(int fd, const void *buf, size_t count) { return write(fd, buf, count); }
ssize_t dev_pread(int fd, void *buf, size_t count, off_t offset) { return pread(fd, buf, count, offset); }
ssize_t dev_pwrite(int fd, const void *buf, size_t count, off_t offset) {
  return pwrite(fd, buf, count, offset);
}
int dev_stat(const char *path, struct stat *st) { return stat(path, st); }
int dev_access(const char *path, int mode) { return access(path, mode); }
FILE *dev_fopen(const char *path, const char *mode) { return fopen(path, mode); }

int dev_mtd_getinfo(int fd, plat_mtd_info *info) {
  mtd_info_user mi{};
  if (ioctl(fd, MEMGETINFO, &mi) != 0) return -1;
  info->type = mi.type;
  info->flags = mi.flags;
  info->size = mi.size;
  info->erasesize = mi.erasesize;
  info->writesize = mi.writesize;
  info->oobsize = mi.oobsize;
  return 0;
}

int dev_mtd_getbadblock(int fd, int64_t offset) {
  // The request takes a pointer to a 64-bit offset; 32-bit kernels too.
  loff_t ofs = offset;
  return ioctl(fd, MEMGETBADBLOCK, &ofs);
}

static int mtd_region_request(int fd, unsigned long request, uint32_t start, uint32_t length) {
  erase_info_user ei{};
  ei.start = start;
  ei.length = length;
  return ioctl(fd, request, &ei) == 0 ? 0 : -1;
}

int dev_mtd_erase(int fd, uint32_t start, uint32_t length) {
  return mtd_region_request(fd, MEMERASE, start, length);
}
int dev_mtd_unlock(int fd, uint32_t start, uint32_t length) {
  return mtd_region_request(fd, MEMUNLOCK, start, length);
}
int dev_mtd_lock(int fd, uint32_t start, uint32_t length) {
  return mtd_region_request(fd, MEMLOCK, start, length);
}

int dev_system(const char *command) { return system(command); }
FILE *dev_popen_read(const char *command) { return popen(command, "r"); }
int dev_pclose(FILE *stream) { return pclose(stream); }

int dev_umount(const char *path) { return umount(path); }

void dev_sleep_us(unsigned long usec) {
  timespec left{};
  left.tv_sec = static_cast<time_t>(usec / 1000000UL);
  left.tv_nsec = static_cast<long>((usec % 1000000UL) * 1000UL);
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int dev_i2c_ioctl(int fd, unsigned long request, unsigned long arg) { return ioctl(fd, request, arg); }

ssize_t dev_i2c_read_byte(int fd, uint8_t *byte) {
  // The camera's I2C driver takes the register address from the buffer and
  // returns the register's content in the same byte.
  return read(fd, byte, 1);
}

void *dev_mem_map(int fd, size_t length, off_t phys) {
  void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, phys);
  return p == MAP_FAILED ? nullptr : p;
}

int dev_mem_unmap(void *base, size_t length) { return munmap(base, length); }
