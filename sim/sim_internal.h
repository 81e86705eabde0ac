// Shared between the source files of the simulated camera.
#pragma once

#include "platform/platform_ops.h"
#include "sim/mtd_rules.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum sim_kind : uint8_t { SIM_PLAIN = 0, SIM_MTD, SIM_I2C, SIM_MEM };

// Operations that the fault list can make fail.
enum sim_op { OP_OPEN, OP_GETINFO, OP_BADBLOCK, OP_ERASE, OP_WRITE, OP_READ, OP_CLOSE, OP_I2CREAD, OP_MMAP, OP_COUNT };

// What the sim knows about one descriptor opened through plat_open.
struct sim_fd {
  char *path = nullptr;  // camera path, nullptr when the descriptor is not ours
  int sysdir = -1;       // MTD: descriptor of DIR/sys/class/mtd/mtdN, or -1
  sim_kind kind = SIM_PLAIN;
  // The MTD files as last read, valid while nothing under the watched
  // folders has changed since (generation geom_gen / bad_gen).
  uint64_t geom_gen = 0, bad_gen = 0;
  int geom_err = 0;  // errno of the last geometry read, 0: `geom` holds it
  mtd_geom geom{};
  uint64_t *bad = nullptr;  // listed bad erase blocks
  size_t bad_count = 0;
  // Erased flash known to this descriptor (sim_program.cpp): per erase
  // block, the byte from which on it reads 0xFF and no write of this
  // process has touched it, or k_clean_unknown. clean_from is nullptr when
  // nothing may be kept; clean_gen/clean_epoch: when that was decided.
  uint32_t *clean_from = nullptr;
  size_t clean_room = 0;  // bytes mapped at clean_from
  size_t clean_blocks = 0;
  uint32_t clean_erasesize = 0;
  uint64_t clean_gen = 0, clean_epoch = 0;
};
constexpr uint32_t k_clean_unknown = UINT32_MAX;

// The change generation: it moves on whenever a file that the sim reads
// (geometry, bad blocks, device lengths, the power-cut count) may have
// changed. sim_refresh() takes in the change notices; call it once at the
// start of an operation. Without change notices every call moves it on, so
// everything is read afresh every time.
uint64_t sim_refresh(void);

// ---- start and stop (sim_start.cpp) -------------------------------------------------
// sim_start is declared in platform_ops.h.
void sim_stop(void);

// ---- change notices (sim_notices.cpp) ------------------------------------------------
void sim_notices_start(void);
void sim_notices_stop(void);
// Adds a watch on `dir` (an open MTD node's sysfs folder); when that fails,
// the sim reads everything afresh from then on.
void sim_watch_folder(const char *dir);
// The generation as of this operation, after sim_refresh took in the
// notices; without notices a new one at every call.
uint64_t sim_generation(void);

// ---- root and paths (sim_paths.cpp) --------------------------------------------------
// Sets the root (len bytes of `root`; 0: none).
void sim_set_root(const char *root, size_t len);
// The root, without a trailing slash, and its length.
const char *sim_root_path(void);
size_t sim_root_len(void);
const char *sim_resolve(const char *path, char *buf, size_t size);
// The resolved path as one word of shell text (see plat_shell_path).
const char *sim_shell_path(const char *path, char *buf, size_t size);

// DIR + rel into buf; -1 with ENAMETOOLONG when it does not fit.
int sim_under_root(const char *rel, char *buf, size_t size);
sim_kind sim_kind_of(const char *camera_path);

// ---- descriptors (sim_fds.cpp) -------------------------------------------------------
sim_fd *sim_fd_get(int fd);
void sim_fd_add(int fd, const char *camera_path, sim_kind kind);
void sim_fd_drop(int fd);
void sim_fds_clear(void);

// ---- fault list (sim_faults.cpp) -----------------------------------------------------
void sim_faults_load(void);
void sim_faults_clear(void);
// 1 when the fault list makes this operation fail (it then fails with EIO).
int sim_fault(sim_op op, const char *camera_path);

// ---- trace (sim_trace.cpp) -----------------------------------------------------------
// One line per operation, only while tracing is on.
extern int g_sim_trace_on;
// Turns the trace on and makes sure held lines reach the file at exit.
void sim_trace_start(void);
// Writes out held lines and closes the file.
void sim_trace_stop(void);
// "" for 0, else " failed EIO" and the like, to end a trace line.
const char *sim_fail_text(int err);
// One trace line put together without the printf family (a flash page
// costs two lines): words, decimal numbers and 0x numbers of a least
// number of digits. Text past the line's room is cut.
struct sim_line {
  char text[8191];
  size_t len = 0;
  // Only the first len bytes of text count: a line is not cleared first
  // (two lines a page would otherwise clear 16 KiB per page).
  sim_line() {}
  sim_line &word(const char *s);
  sim_line &dec(uint64_t v);
  sim_line &hex(uint64_t v, int digits);
  // " failed EIO" and the like for err != 0.
  sim_line &fail(int err) { return word(sim_fail_text(err)); }
};
void sim_trace(const sim_line &line);
// The same for the lines of flash reads and writes, which may be held
// back until the next other platform call, close, command or exit.
void sim_trace_held(const sim_line &line);
void sim_trace_flush(void);

// ---- power cuts (sim_power.cpp) ------------------------------------------------------
// Finds the count file and notes the tool whose processes a cut kills.
void sim_power_start(pid_t tool);
// sim_power_tick is called before every flash-changing step:
// 0 the step happens in full; 1 the power goes now (the step takes partial
// effect, then the caller traces it and calls sim_power_die).
int sim_power_tick(void);
[[noreturn]] void sim_power_die(void);

// ---- the device file's bytes (sim_program.cpp) ----------------------------------------
// Programs `count` bytes at `offset` (new = old AND data; RAM stores them)
// under the geometry `g` of this operation. Where the descriptor knows the
// flash erased, the old bytes are not read. 0, or -1 with errno (ENOSPC
// when the device file is shorter than the write).
int sim_program(int fd, sim_fd *e, const mtd_geom &g, const unsigned char *data, size_t count, uint64_t offset);
// Sets `length` bytes from the start of the erase block at `offset` to
// 0xFF (the whole block, or its first half when the power goes). 0, or -1
// with errno.
int sim_erase_block(int fd, sim_fd *e, const mtd_geom &g, uint64_t offset, uint64_t length);
// Gives back the descriptor's erased map.
void sim_clean_release(sim_fd *e);
// Whether the change notices are on (sim_notices.cpp): what the sim keeps
// between operations is then valid until the generation moves.
bool sim_notices_on(void);

// ---- flash and files (sim_flash.cpp) -------------------------------------------------
// The node's geometry as of this operation; 0, or -1 with errno.
int sim_geom_read(int fd, sim_fd *e, mtd_geom *g);
// 1 when an erase block with index in [first, last] is listed bad.
int sim_bad_in_range(sim_fd *e, uint64_t first, uint64_t last);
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

// ---- shell, kernel calls, EEPROM, MDIO (sim_system.cpp) --------------------------------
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
