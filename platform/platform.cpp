// The platform layer's entry points. plat_init picks the table of
// operations for the process: the simulated camera's when the build has it
// and UPFW_SIM_ROOT is set, the device's otherwise. Every call then goes
// through that table.
#include "platform/platform_ops.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>

#ifdef UPFW_SIM
#include "sim/sim.h"
#endif

static const plat_ops *g_ops = &plat_device_ops;

#ifdef UPFW_SIM
// Starts the sim and picks the table by the outcome.
static int plat_start(int companion) {
  const int r = sim_start(companion);
  g_ops = r > 0 ? &plat_sim_ops : &plat_device_ops;
  return r < 0 ? -1 : 0;
}

// Companion programs (stand-ins, helpers) start the sim without claiming to
// be the tool; see sim/sim.h.
int sim_init_companion(void) { return plat_start(1); }
#endif

int plat_init(void) {
#ifdef UPFW_SIM
  return plat_start(0);
#else
  return 0;
#endif
}

#ifdef UPFW_SIM
int plat_sim_active(void) { return g_ops != &plat_device_ops; }

void plat_use_ops(const plat_ops *ops) { g_ops = ops; }
#endif

// The path given on the command line, used exactly as given.
static char g_literal[4096];
static int g_has_literal = 0;

void plat_set_literal_path(const char *path) {
  if (path == nullptr || strlen(path) >= sizeof g_literal) {
    // A path too long to keep is never resolved either: it does not match.
    g_has_literal = 0;
    g_literal[0] = '\0';
    return;
  }
  memcpy(g_literal, path, strlen(path) + 1);
  g_has_literal = 1;
}

// Used by the sim's path resolution.
int plat_is_literal_path(const char *path) { return g_has_literal && strcmp(path, g_literal) == 0; }

const char *plat_path(const char *path, char *buf, size_t size) {
  if (size == 0) return buf;
  return g_ops->path(path, buf, size);
}

const char *plat_shell_path(const char *path, char *buf, size_t size) {
  if (size == 0) return buf;
  return g_ops->shell_path(path, buf, size);
}

int plat_open(const char *path, int flags, mode_t mode) { return g_ops->open(path, flags, mode); }
int plat_close(int fd) { return g_ops->close(fd); }
ssize_t plat_read(int fd, void *buf, size_t count) { return g_ops->read(fd, buf, count); }
ssize_t plat_write(int fd, const void *buf, size_t count) { return g_ops->write(fd, buf, count); }
ssize_t plat_pread(int fd, void *buf, size_t count, off_t offset) { return g_ops->pread(fd, buf, count, offset); }
ssize_t plat_pwrite(int fd, const void *buf, size_t count, off_t offset) {
  return g_ops->pwrite(fd, buf, count, offset);
}
// Seeks and fstat concern only the descriptor: the same in both.
off_t plat_lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
int plat_fstat(int fd, struct stat *st) { return fstat(fd, st); }
// Terminal questions, descriptor copies and the clock concern only this
// process: the same in both.
int plat_isatty(int fd) { return isatty(fd); }
int plat_dup(int fd) { return dup(fd); }
int plat_dup2(int fd, int to) { return dup2(fd, to); }
uint64_t plat_clock_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
int plat_stat(const char *path, struct stat *st) { return g_ops->stat(path, st); }
int plat_access(const char *path, int mode) { return g_ops->access(path, mode); }
FILE *plat_fopen(const char *path, const char *mode) { return g_ops->fopen(path, mode); }

int plat_unlink(const char *path) {
  char real[PATH_MAX];
  return unlink(plat_path(path, real, sizeof real));
}
int plat_rename(const char *from, const char *to) {
  char real_from[PATH_MAX], real_to[PATH_MAX];
  return rename(plat_path(from, real_from, sizeof real_from), plat_path(to, real_to, sizeof real_to));
}
int plat_fchmod(int fd, mode_t mode) { return fchmod(fd, mode); }

int plat_list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx) {
  char real[PATH_MAX];
  DIR *d = opendir(plat_path(path, real, sizeof real));
  if (d == nullptr) return -1;
  while (const dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) each(e->d_name, ctx);
  }
  closedir(d);
  return 0;
}

int plat_mtd_getinfo(int fd, plat_mtd_info *info) { return g_ops->mtd_getinfo(fd, info); }
int plat_mtd_getbadblock(int fd, int64_t offset) { return g_ops->mtd_getbadblock(fd, offset); }
int plat_mtd_erase(int fd, uint32_t start, uint32_t length) { return g_ops->mtd_erase(fd, start, length); }
int plat_mtd_unlock(int fd, uint32_t start, uint32_t length) { return g_ops->mtd_unlock(fd, start, length); }
int plat_mtd_lock(int fd, uint32_t start, uint32_t length) { return g_ops->mtd_lock(fd, start, length); }

int plat_system(const char *command) { return g_ops->system(command); }
FILE *plat_popen_read(const char *command) { return g_ops->popen_read(command); }
int plat_pclose(FILE *stream) { return g_ops->pclose(stream); }

int plat_umount(const char *path) { return g_ops->umount(path); }
void plat_sync(void) { sync(); }
void plat_sleep_us(unsigned long usec) { g_ops->sleep_us(usec); }

int plat_i2c_ioctl(int fd, unsigned long request, unsigned long arg) { return g_ops->i2c_ioctl(fd, request, arg); }
ssize_t plat_i2c_read_byte(int fd, uint8_t *byte) { return g_ops->i2c_read_byte(fd, byte); }

void *plat_mem_map(int fd, size_t length, off_t phys) { return g_ops->mem_map(fd, length, phys); }
int plat_mem_unmap(void *base, size_t length) { return g_ops->mem_unmap(base, length); }
uint32_t plat_reg_read32(void *base, size_t offset) { return g_ops->reg_read32(base, offset); }
void plat_reg_write32(void *base, size_t offset, uint32_t value) { g_ops->reg_write32(base, offset, value); }
