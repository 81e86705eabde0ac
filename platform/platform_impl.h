// Internal to the platform layer: the device implementation (always built)
// and the simulated camera (built only with UPFW_SIM). platform.cpp chooses
// between them per call.
#pragma once

#include "platform/platform.h"

// ---- device: the real system calls ----------------------------------------
int dev_open(const char *path, int flags, mode_t mode);
int dev_close(int fd);
ssize_t dev_read(int fd, void *buf, size_t count);
ssize_t dev_write(int fd, const void *buf, size_t count);
ssize_t dev_pread(int fd, void *buf, size_t count, off_t offset);
ssize_t dev_pwrite(int fd, const void *buf, size_t count, off_t offset);
int dev_stat(const char *path, struct stat *st);
int dev_access(const char *path, int mode);
FILE *dev_fopen(const char *path, const char *mode);
int dev_mtd_getinfo(int fd, plat_mtd_info *info);
int dev_mtd_getbadblock(int fd, int64_t offset);
int dev_mtd_erase(int fd, uint32_t start, uint32_t length);
int dev_mtd_unlock(int fd, uint32_t start, uint32_t length);
int dev_mtd_lock(int fd, uint32_t start, uint32_t length);
int dev_system(const char *command);
FILE *dev_popen_read(const char *command);
int dev_pclose(FILE *stream);
// dev_system and dev_popen_read with the environment `envp` for the command.
int dev_system_env(const char *command, char *const envp[]);
FILE *dev_popen_env(const char *command, char *const envp[]);
int dev_umount(const char *path);
void dev_sleep_us(unsigned long usec);
int dev_i2c_ioctl(int fd, unsigned long request, unsigned long arg);
ssize_t dev_i2c_read_byte(int fd, uint8_t *byte);
void *dev_mem_map(int fd, size_t length, off_t phys);
int dev_mem_unmap(void *base, size_t length);

#ifdef UPFW_SIM
// ---- sim: the simulated camera under UPFW_SIM_ROOT ---------------------------
// 0: UPFW_SIM_ROOT unset (device); 1: sim started; -1: not a directory
// (message written). `companion` starts it for a stand-in or helper tool:
// the process does not claim to be the tool and reads no fault list.
int sim_start(int companion);
void sim_stop(void);
const char *sim_resolve(const char *path, char *buf, size_t size);
int sim_open(const char *path, int flags, mode_t mode);
int sim_close(int fd);
ssize_t sim_read(int fd, void *buf, size_t count);
ssize_t sim_write(int fd, const void *buf, size_t count);
ssize_t sim_pread(int fd, void *buf, size_t count, off_t offset);
ssize_t sim_pwrite(int fd, const void *buf, size_t count, off_t offset);
int sim_stat(const char *path, struct stat *st);
int sim_access(const char *path, int mode);
FILE *sim_fopen(const char *path, const char *mode);
int sim_mtd_getinfo(int fd, plat_mtd_info *info);
int sim_mtd_getbadblock(int fd, int64_t offset);
int sim_mtd_erase(int fd, uint32_t start, uint32_t length);
int sim_system(const char *command);
FILE *sim_popen_read(const char *command);
int sim_pclose(FILE *stream);
int sim_umount(const char *path);
void sim_sleep_us(unsigned long usec);
int sim_i2c_ioctl(int fd, unsigned long request, unsigned long arg);
ssize_t sim_i2c_read_byte(int fd, uint8_t *byte);
void *sim_mem_map(int fd, size_t length, off_t phys);
int sim_mem_unmap(void *base, size_t length);
uint32_t sim_reg_read32(void *base, size_t offset);
void sim_reg_write32(void *base, size_t offset, uint32_t value);
#endif

// 1 when `path` is the path registered with plat_set_literal_path.
int plat_is_literal_path(const char *path);
