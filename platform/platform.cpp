// The platform layer's entry points. Each call goes to the simulated camera
// when plat_init found UPFW_SIM_ROOT (only in builds with the sim), else to
// the device. The choice is one flag test per call.
#include "platform/platform_impl.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#ifdef UPFW_SIM
static int g_sim = 0;

// Whether a sim call succeeded, by the value it returns.
template <typename T>
static bool sim_succeeded(T r) {
  return r >= 0;
}
static bool sim_succeeded(FILE *f) { return f != nullptr; }
static bool sim_succeeded(void *p) { return p != nullptr; }
static bool sim_succeeded(const char *) { return true; }
static bool sim_succeeded(uint32_t) { return true; }

// A call that succeeds leaves the error number as it found it, as a system
// call does: the sim's own look-ups (bad-block lists, the power-cut count,
// missing files among them) must not show up in the tool's later reports.
#define PLAT_SIM(call)                             \
  if (g_sim) {                                     \
    const int sim_errno_ = errno;                  \
    auto sim_r_ = call;                            \
    if (sim_succeeded(sim_r_)) errno = sim_errno_; \
    return sim_r_;                                 \
  }
#else
#define PLAT_SIM(call)
#endif

int plat_init(void) {
#ifdef UPFW_SIM
  int r = sim_start(0);
  g_sim = r > 0;
  return r < 0 ? -1 : 0;
#else
  return 0;
#endif
}

int plat_sim_active(void) {
#ifdef UPFW_SIM
  return g_sim;
#else
  return 0;
#endif
}

#ifdef UPFW_SIM
// Companion programs (stand-ins, helpers) start the sim without claiming to
// be the tool; see platform/sim.h.
int sim_init_companion(void) {
  int r = sim_start(1);
  g_sim = r > 0;
  return r < 0 ? -1 : 0;
}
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
  PLAT_SIM(sim_resolve(path, buf, size));
  snprintf(buf, size, "%s", path);
  return buf;
}

int plat_open(const char *path, int flags, mode_t mode) {
  PLAT_SIM(sim_open(path, flags, mode));
  return dev_open(path, flags, mode);
}
int plat_close(int fd) {
  PLAT_SIM(sim_close(fd));
  return dev_close(fd);
}
ssize_t plat_read(int fd, void *buf, size_t count) {
  PLAT_SIM(sim_read(fd, buf, count));
  return dev_read(fd, buf, count);
}
ssize_t plat_write(int fd, const void *buf, size_t count) {
  PLAT_SIM(sim_write(fd, buf, count));
  return dev_write(fd, buf, count);
}
ssize_t plat_pread(int fd, void *buf, size_t count, off_t offset) {
  PLAT_SIM(sim_pread(fd, buf, count, offset));
  return dev_pread(fd, buf, count, offset);
}
ssize_t plat_pwrite(int fd, const void *buf, size_t count, off_t offset) {
  PLAT_SIM(sim_pwrite(fd, buf, count, offset));
  return dev_pwrite(fd, buf, count, offset);
}
off_t plat_lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
int plat_fstat(int fd, struct stat *st) { return fstat(fd, st); }
int plat_stat(const char *path, struct stat *st) {
  PLAT_SIM(sim_stat(path, st));
  return dev_stat(path, st);
}
int plat_access(const char *path, int mode) {
  PLAT_SIM(sim_access(path, mode));
  return dev_access(path, mode);
}
FILE *plat_fopen(const char *path, const char *mode) {
  PLAT_SIM(sim_fopen(path, mode));
  return dev_fopen(path, mode);
}

int plat_mtd_getinfo(int fd, plat_mtd_info *info) {
  PLAT_SIM(sim_mtd_getinfo(fd, info));
  return dev_mtd_getinfo(fd, info);
}
int plat_mtd_getbadblock(int fd, int64_t offset) {
  PLAT_SIM(sim_mtd_getbadblock(fd, offset));
  return dev_mtd_getbadblock(fd, offset);
}
int plat_mtd_erase(int fd, uint32_t start, uint32_t length) {
  PLAT_SIM(sim_mtd_erase(fd, start, length));
  return dev_mtd_erase(fd, start, length);
}
int plat_mtd_unlock(int fd, uint32_t start, uint32_t length) {
  PLAT_SIM(0);  // the simulated flash has no write protection
  return dev_mtd_unlock(fd, start, length);
}
int plat_mtd_lock(int fd, uint32_t start, uint32_t length) {
  PLAT_SIM(0);
  return dev_mtd_lock(fd, start, length);
}

int plat_system(const char *command) {
  PLAT_SIM(sim_system(command));
  return dev_system(command);
}
FILE *plat_popen_read(const char *command) {
  PLAT_SIM(sim_popen_read(command));
  return dev_popen_read(command);
}
int plat_pclose(FILE *stream) {
  PLAT_SIM(sim_pclose(stream));
  return dev_pclose(stream);
}

int plat_umount(const char *path) {
  PLAT_SIM(sim_umount(path));
  return dev_umount(path);
}
void plat_sync(void) { sync(); }
void plat_sleep_us(unsigned long usec) {
#ifdef UPFW_SIM
  if (g_sim) {
    sim_sleep_us(usec);
    return;
  }
#endif
  dev_sleep_us(usec);
}

int plat_i2c_ioctl(int fd, unsigned long request, unsigned long arg) {
  PLAT_SIM(sim_i2c_ioctl(fd, request, arg));
  return dev_i2c_ioctl(fd, request, arg);
}
ssize_t plat_i2c_read_byte(int fd, uint8_t *byte) {
  PLAT_SIM(sim_i2c_read_byte(fd, byte));
  return dev_i2c_read_byte(fd, byte);
}

void *plat_mem_map(int fd, size_t length, off_t phys) {
  PLAT_SIM(sim_mem_map(fd, length, phys));
  return dev_mem_map(fd, length, phys);
}
int plat_mem_unmap(void *base, size_t length) {
  PLAT_SIM(sim_mem_unmap(base, length));
  return dev_mem_unmap(base, length);
}
uint32_t plat_reg_read32(void *base, size_t offset) {
  PLAT_SIM(sim_reg_read32(base, offset));
  return *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(base) + offset);
}
void plat_reg_write32(void *base, size_t offset, uint32_t value) {
#ifdef UPFW_SIM
  if (g_sim) {
    sim_reg_write32(base, offset, value);
    return;
  }
#endif
  *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(base) + offset) = value;
}
