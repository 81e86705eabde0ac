// The platform layer: the one place where the update tool touches the
// operating system. Every system call, ioctl, shell command, sleep and
// hardware access of the tool goes through these functions.
//
// Two implementations stand behind this header, each a table of operations
// (platform_ops.h); plat_init picks one for the process:
//   - device: the real Linux calls (what runs on the camera);
//   - sim: a simulated camera kept in a directory (UPFW_SIM_ROOT), compiled
//     in only when the build has UPFW_SIM; see docs/sim.md.
// Everything above this layer is identical in both builds.
//
// Conventions: functions return what the system call they stand for returns
// (-1 / nullptr with errno set on failure) unless a comment says otherwise.
// Paths passed here are the camera's own paths ("/dev/mtd4", "/proc/mtd");
// the layer resolves them (under the sim root in the sim). A path that the
// operator gave on the command line is registered with plat_set_literal_path
// and is then used exactly as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

// ---- start-up -------------------------------------------------------------

// Chooses the implementation for this process: the sim when the build has
// it and UPFW_SIM_ROOT is set, the device otherwise. Returns 0; -1 when
// UPFW_SIM_ROOT names something that is not a directory (one line has then
// been written to standard error and the caller exits with status 2).
// Safe to call again (tests switch sim roots between cases).
int plat_init(void);

// ---- paths ----------------------------------------------------------------

// Registers a path taken from the command line (the image path): it is used
// as given, never resolved under the sim root. nullptr clears it.
void plat_set_literal_path(const char *path);

// Writes into buf the path that the system really uses for the camera path
// `path` (unchanged on the device; under the sim root in the sim) and
// returns buf, for the tool's own file calls. A result that does not fit
// is cut (always terminated).
const char *plat_path(const char *path, char *buf, size_t size);
// The same path as one word of a shell command line, for every path the
// tool puts into a command. On the device: the camera path as it is (as
// plat_path). In the sim: the resolved path, in single quotes when it holds
// any character the shell would act on (a blank, a quote, $, ;, ...), so
// that a sim root with such a name never splits a command or reaches a
// file outside it; one that does not fit is a lone quote, which the shell
// refuses whole (nothing of the command runs).
const char *plat_shell_path(const char *path, char *buf, size_t size);

// ---- files and device nodes -------------------------------------------------

// open(2) on the resolved path. MTD, I2C and /dev/mem nodes opened here are
// known to the layer by their camera path for the operations below.
int plat_open(const char *path, int flags, mode_t mode = 0);
// close(2); forgets what the layer knew about the descriptor.
int plat_close(int fd);
ssize_t plat_read(int fd, void *buf, size_t count);
ssize_t plat_write(int fd, const void *buf, size_t count);
ssize_t plat_pread(int fd, void *buf, size_t count, off_t offset);
ssize_t plat_pwrite(int fd, const void *buf, size_t count, off_t offset);
off_t plat_lseek(int fd, off_t offset, int whence);
int plat_fstat(int fd, struct stat *st);
int plat_stat(const char *path, struct stat *st);
int plat_access(const char *path, int mode);
// fopen(3) on the resolved path; the stream is closed with fclose(3).
FILE *plat_fopen(const char *path, const char *mode);
// unlink(2), rename(2) on resolved paths and fchmod(2): the same calls in
// both implementations, so they bypass the table.
int plat_unlink(const char *path);
int plat_rename(const char *from, const char *to);
int plat_fchmod(int fd, mode_t mode);
// Calls each(name, ctx) for every entry of the directory but "." and "..",
// in no particular order. 0, or -1 with errno when it cannot be read.
int plat_list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx);

// ---- terminals, descriptors and time ------------------------------------------

// isatty(3): 1 when `fd` is a terminal (the sim answers as the host does, so
// tests drive it with a pseudo-terminal), else 0.
int plat_isatty(int fd);
// dup(2) and dup2(2): the front end moves standard output aside while a
// job's own messages must not mix with a document it prints.
int plat_dup(int fd);
int plat_dup2(int fd, int to);
// Milliseconds of a monotonic clock, for rates and estimates.
uint64_t plat_clock_ms(void);

// ---- signals and the one-run lock -----------------------------------------------

// The install's answer to signals, set once by the run that installs an
// image: SIGPIPE is caught and does nothing, so a write to a pipe whose
// reader went away fails with EPIPE instead of ending the process; SIGHUP,
// SIGINT and SIGTERM are caught and remembered as a stop asked for (see
// plat_stop_requested), and interrupted calls resume. Programs the tool
// starts get the default actions (exec resets caught signals).
void plat_stop_catch(void);
// Holds SIGHUP, SIGINT and SIGTERM back (blocked; programs started
// meanwhile inherit the block) until the matching plat_stop_release, for
// a write that must not end half way. Holds nest; one that came
// meanwhile takes effect at the last release: remembered when caught,
// otherwise its default action ends the process there.
void plat_stop_hold(void);
void plat_stop_release(void);
// The signal of a stop asked for since plat_stop_catch, 0 when none or
// while a hold is in force (a held stop is answered after the release).
int plat_stop_requested(void);

// plat_stop_hold for the life of the object, when `hold` is true.
class plat_stop_guard {
 public:
  explicit plat_stop_guard(bool hold = true) : held_(hold) {
    if (held_) plat_stop_hold();
  }
  ~plat_stop_guard() {
    if (held_) plat_stop_release();
  }
  plat_stop_guard(const plat_stop_guard &) = delete;
  plat_stop_guard &operator=(const plat_stop_guard &) = delete;

 private:
  bool held_;
};

// Takes the lock that lets one run at a time change the camera: opens
// the camera path `path` (created when missing, mode 0600, close-on-exec,
// never through a symbolic link; in the sim its folder is made when the
// root lacks it) and takes an exclusive flock(2) on it without waiting.
// Returns the descriptor (100 or above when the limit allows, so the
// numbers of the tool's other files stay as they are), to be kept open:
// the kernel lets go of the lock when the process ends, however it ends. -1 with errno EWOULDBLOCK when
// another process holds it, another errno when the file cannot be opened.
int plat_lock_file(const char *path);

// ---- a helper program behind pipes ------------------------------------------------

// Starts the program at `path` with argv (argv[0] first, nullptr last) in
// a process group of its own (a Ctrl-C at the terminal reaches only the
// tool, which then ends the helper). Its standard input is read from
// *to_child, its standard output written to *from_child (both ends ours,
// close-on-exec); standard error is shared; every other descriptor is
// closed in the child. SIGPIPE is ignored from then on in this process
// (a helper that died makes a write fail with EPIPE) and set back to its
// default action in the child. The child's process id, or -1 with errno.
int plat_spawn_piped(const char *path, char *const argv[], int *to_child, int *from_child);
// Waits for child `pid` to end; `end_it` first sends it SIGTERM. Its wait
// status, or -1.
int plat_reap_child(int pid, bool end_it);
// Waits until fd has bytes to read (or its writer closed it): 1, 0 after
// timeout_ms without any, -1 with errno.
int plat_wait_readable(int fd, int timeout_ms);
// Where the helper program `name` is: beside this program's own
// executable (/proc/self/exe) first, then in each folder of `installed`, a
// ':'-separated list in which a relative folder is taken from the
// executable's folder (so that an install found under any prefix finds its
// own helpers). Real paths (never under the sim root). The path in buf, or
// false when no place holds an executable file of that name.
bool plat_find_helper(const char *name, const char *installed, char *buf, size_t size);

// ---- MTD requests ----------------------------------------------------------

// The fields of the kernel's struct mtd_info_user that the tool uses.
struct plat_mtd_info {
  uint8_t type;        // 3 NOR, 4 NAND, 8 MLC NAND, ...
  uint32_t flags;
  uint32_t size;       // device size in bytes
  uint32_t erasesize;  // erase-block size
  uint32_t writesize;  // page size
  uint32_t oobsize;    // spare bytes per page
};

// MEMGETINFO. 0, or -1 with errno.
int plat_mtd_getinfo(int fd, plat_mtd_info *info);
// MEMGETBADBLOCK for the erase block at byte `offset`: 0 good, 1 (positive)
// bad, negative with errno when the query failed.
int plat_mtd_getbadblock(int fd, int64_t offset);
// MEMERASE of {start, length}. 0, or -1 with errno (EIO for a bad block).
int plat_mtd_erase(int fd, uint32_t start, uint32_t length);
// MEMUNLOCK / MEMLOCK of {start, length}. 0, or -1 with errno (the tool
// does not examine the answer; kernels without locking say ENOTSUPP).
int plat_mtd_unlock(int fd, uint32_t start, uint32_t length);
int plat_mtd_lock(int fd, uint32_t start, uint32_t length);

// ---- shell ------------------------------------------------------------------

// Runs `command` with /bin/sh -c and waits for it. Returns the wait status
// as system(3) does (0 when the command ran and exited 0), -1 when no shell
// could be started. Paths inside the command must already be resolved with
// plat_shell_path.
int plat_system(const char *command);
// Starts `command` with /bin/sh -c and returns a stream of its standard
// output, or nullptr (errno set). Close it with plat_pclose, which waits
// and returns the wait status.
FILE *plat_popen_read(const char *command);
int plat_pclose(FILE *stream);

// ---- kernel calls -------------------------------------------------------------

// umount(2) without flags. 0, or -1 with errno.
int plat_umount(const char *path);
// sync(2).
void plat_sync(void);
// Sleeps `usec` microseconds (the sim records the sleep and returns).
void plat_sleep_us(unsigned long usec);

// ---- I2C --------------------------------------------------------------------

// ioctl(fd, request, arg) on an I2C bus node (0x0703, 0x0709, 0x070A).
int plat_i2c_ioctl(int fd, unsigned long request, unsigned long arg);
// One-byte read in the camera's I2C driver manner: on entry *byte holds the
// register address; on return it holds the register's content. Returns the
// byte count read (1, or 0), or -1 with errno.
ssize_t plat_i2c_read_byte(int fd, uint8_t *byte);

// ---- physical memory window (MDIO registers) ----------------------------------

// mmap(2) of `length` bytes at physical address `phys` of the open
// "/dev/mem" descriptor, readable, writable and shared. nullptr on failure.
void *plat_mem_map(int fd, size_t length, off_t phys);
// munmap(2) of a window returned by plat_mem_map.
int plat_mem_unmap(void *base, size_t length);
// One 32-bit access at byte `offset` of the window (never cached or merged).
uint32_t plat_reg_read32(void *base, size_t offset);
void plat_reg_write32(void *base, size_t offset, uint32_t value);
