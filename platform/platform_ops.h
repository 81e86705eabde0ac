// Internal to the platform layer: the table of operations that stands
// behind every call of platform.h. Two tables exist: the device's (the real
// Linux calls, always built) and the simulated camera's (built only with
// UPFW_SIM). plat_init picks one for the process; each plat_* call goes
// through the table it picked.
#pragma once

#include "platform/platform.h"

struct plat_ops {
  // The path the system uses for a camera path, into buf[size] (size > 0).
  const char *(*path)(const char *path, char *buf, size_t size);
  // The same as text for a shell command line (plat_shell_path).
  const char *(*shell_path)(const char *path, char *buf, size_t size);
  int (*open)(const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void *buf, size_t count);
  ssize_t (*write)(int fd, const void *buf, size_t count);
  ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
  int (*stat)(const char *path, struct stat *st);
  int (*access)(const char *path, int mode);
  FILE *(*fopen)(const char *path, const char *mode);
  int (*mtd_getinfo)(int fd, plat_mtd_info *info);
  int (*mtd_getbadblock)(int fd, int64_t offset);
  int (*mtd_erase)(int fd, uint32_t start, uint32_t length);
  int (*mtd_unlock)(int fd, uint32_t start, uint32_t length);
  int (*mtd_lock)(int fd, uint32_t start, uint32_t length);
  int (*system)(const char *command);
  FILE *(*popen_read)(const char *command);
  int (*pclose)(FILE *stream);
  int (*umount)(const char *path);
  void (*sleep_us)(unsigned long usec);
  int (*i2c_ioctl)(int fd, unsigned long request, unsigned long arg);
  ssize_t (*i2c_read_byte)(int fd, uint8_t *byte);
  void *(*mem_map)(int fd, size_t length, off_t phys);
  int (*mem_unmap)(void *base, size_t length);
  uint32_t (*reg_read32)(void *base, size_t offset);
  void (*reg_write32)(void *base, size_t offset, uint32_t value);
};

// The real system calls of the camera.
extern const plat_ops plat_device_ops;

// The device's shell commands with the environment `envp` for the command
// (the sim runs the camera's commands with a PATH of their own).
int dev_system_env(const char *command, char *const envp[]);
FILE *dev_popen_env(const char *command, char *const envp[]);

// 1 while plat_stop_hold is in force (stop_signals.cpp).
int plat_stop_held(void);

// 1 when `path` is the path registered with plat_set_literal_path.
int plat_is_literal_path(const char *path);

#ifdef UPFW_SIM
// The simulated camera under UPFW_SIM_ROOT. A call of this table that
// succeeds leaves errno as it found it.
extern const plat_ops plat_sim_ops;
// 0: UPFW_SIM_ROOT unset (device); 1: sim started; -1: not a directory
// (message written). `companion` starts it for a stand-in or helper tool:
// the process does not claim to be the tool and reads no fault list.
int sim_start(int companion);
// Puts a table of the sim's kind in place for the process until the next
// plat_init: the fuzz targets' sim with its shell answered in-process
// (fuzz/mem_shell.h). Never called by the tool.
void plat_use_ops(const plat_ops *ops);
#endif
