// The device side of the platform layer: the real Linux calls that the tool
// makes on the camera, and their table of operations.
#include "platform/platform_ops.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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

int mtd_region_request(int fd, unsigned long request, uint32_t start, uint32_t length) {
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

}  // namespace

// ---- shell commands ----------------------------------------------------------
// Commands start with posix_spawn, which does not copy the caller's page
// tables as fork does: a large process (a test program, a fuzz target) pays
// for a command no more than a small one.

namespace {

// Starts /bin/sh -c `command` with environment `envp`. Its standard output
// goes to `out_fd` when that is >= 0; `defaults` (signals set back to their
// default action) and `mask` (the signal mask) apply when not null; with
// `own_group` the command gets a process group of its own.
// 0, or the error number.
int spawn_shell(const char *command, char *const envp[], int out_fd, const sigset_t *defaults,
                const sigset_t *mask, bool own_group, pid_t *pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return err;
  err = posix_spawnattr_init(&attr);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  short flags = 0;
  if (out_fd >= 0) err = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err == 0 && defaults != nullptr) {
    flags |= POSIX_SPAWN_SETSIGDEF;
    err = posix_spawnattr_setsigdefault(&attr, defaults);
  }
  if (err == 0 && mask != nullptr) {
    flags |= POSIX_SPAWN_SETSIGMASK;
    err = posix_spawnattr_setsigmask(&attr, mask);
  }
  if (err == 0 && own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    err = posix_spawnattr_setpgroup(&attr, 0);
  }
  if (err == 0) err = posix_spawnattr_setflags(&attr, flags);
  char sh[] = "sh", dash_c[] = "-c";
  char *const argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
  if (err == 0) err = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Ignores `sig` unless a handler catches it or it is blocked (held: it
// cannot reach the caller, and ignoring it would discard one pending);
// its action before in *old.
void ignore_unless_caught(int sig, struct sigaction *old) {
  sigaction(sig, nullptr, old);
  if (old->sa_handler != SIG_DFL && old->sa_handler != SIG_IGN) return;
  sigset_t mask;
  if (sigprocmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, sig) == 1) return;
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(sig, &ignore, nullptr);
}

struct popen_entry {
  FILE *stream;
  pid_t pid;
};
popen_entry g_popen[16];

}  // namespace

int dev_system_env(const char *command, char *const envp[]) {
  if (command == nullptr) return access("/bin/sh", X_OK) == 0;
  // As system(3): the caller ignores SIGINT and SIGQUIT and holds SIGCHLD
  // back while the command runs; the command gets the caller's signal mask
  // and the default action for SIGINT and SIGQUIT unless they were ignored.
  // A caller that catches one keeps its handler: it has its own answer
  // (the install's stop); one that holds it blocked keeps it blocked.
  // Ignoring the signal even for a moment would throw away one pending.
  struct sigaction old_int{}, old_quit{};
  ignore_unless_caught(SIGINT, &old_int);
  ignore_unless_caught(SIGQUIT, &old_quit);
  sigset_t child_block, old_mask, defaults;
  sigemptyset(&child_block);
  sigaddset(&child_block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_block, &old_mask);
  sigemptyset(&defaults);
  if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
  if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
  // Under a stop hold (an in-place partition, an environment write-back)
  // the command must finish too. It inherits the blocked signals, but a
  // shell may clear its mask (dash does); so it also runs in a process
  // group of its own, which a Ctrl-C or a dropped ssh session (signals to
  // the tool's group) does not reach.
  pid_t pid = 0;
  int err = spawn_shell(command, envp, -1, &defaults, &old_mask, plat_stop_held() != 0, &pid);
  int status = -1;
  if (err == 0) {
    status = wait_child(pid);
    if (status < 0) err = errno;
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (err != 0) errno = err;
  return status;
}

FILE *dev_popen_env(const char *command, char *const envp[]) {
  popen_entry *slot = nullptr;
  for (auto &p : g_popen)
    if (p.stream == nullptr && slot == nullptr) slot = &p;
  if (slot == nullptr) {
    errno = EMFILE;
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = 0;
  int err = spawn_shell(command, envp, fds[1], nullptr, nullptr, false, &pid);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    errno = err;
    return nullptr;
  }
  FILE *stream = fdopen(fds[0], "r");
  if (stream == nullptr) {
    err = errno;
    close(fds[0]);
    wait_child(pid);
    errno = err;
    return nullptr;
  }
  *slot = popen_entry{stream, pid};
  return stream;
}

namespace {

int dev_system(const char *command) { return dev_system_env(command, environ); }
FILE *dev_popen_read(const char *command) { return dev_popen_env(command, environ); }

int dev_pclose(FILE *stream) {
  for (auto &p : g_popen) {
    if (p.stream != stream || stream == nullptr) continue;
    fclose(stream);
    pid_t pid = p.pid;
    p = popen_entry{nullptr, 0};
    return wait_child(pid);
  }
  errno = ECHILD;  // not a stream of plat_popen_read
  return -1;
}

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

uint32_t dev_reg_read32(void *base, size_t offset) {
  return *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(base) + offset);
}
void dev_reg_write32(void *base, size_t offset, uint32_t value) {
  *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(base) + offset) = value;
}

// Camera paths are the system's own.
const char *dev_path(const char *path, char *buf, size_t size) {
  snprintf(buf, size, "%s", path);
  return buf;
}

}  // namespace

const plat_ops plat_device_ops = {
    dev_path, dev_path,
    dev_open, dev_close, dev_read, dev_write, dev_pread, dev_pwrite,
    dev_stat, dev_access, dev_fopen,
    dev_mtd_getinfo, dev_mtd_getbadblock, dev_mtd_erase, dev_mtd_unlock, dev_mtd_lock,
    dev_system, dev_popen_read, dev_pclose,
    dev_umount, dev_sleep_us,
    dev_i2c_ioctl, dev_i2c_read_byte,
    dev_mem_map, dev_mem_unmap, dev_reg_read32, dev_reg_write32,
};
