// The simulated camera's files and MTD devices. A device node /dev/mtdN is
// the regular file DIR/dev/mtdN; its geometry and bad blocks come from
// DIR/sys/class/mtd/mtdN/, read afresh at every operation so that a test may
// change them while the tool runs. Flash behaves as raw NAND does, by the
// rules of mtd_rules.h: writes only clear bits (new = old AND data) in whole
// pages, erase sets 0xFF, and bad blocks refuse both.
#include "sim/sim_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads a small sysfs file of the node into buf (terminated); its length,
// or -1 when it is missing.
// (Re)opens DIR/sys/class/mtd/mtdN: it may have appeared, or been made
// anew, after the node was opened.
int open_sysdir(sim_fd *e) {
  char dir[PATH_MAX], rel[64];
  snprintf(rel, sizeof rel, "/sys/class/mtd/%s", e->path + 5);
  if (e->sysdir >= 0) close(e->sysdir);
  e->sysdir = sim_under_root(rel, dir, sizeof dir) == 0 ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  return e->sysdir;
}

ssize_t read_attr(sim_fd *e, const char *name, char *buf, size_t size) {
  if (e->sysdir < 0 && open_sysdir(e) < 0) return -1;
  int fd = openat(e->sysdir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && open_sysdir(e) >= 0) fd = openat(e->sysdir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n < 0) return -1;
  buf[n] = '\0';
  return n;
}

uint32_t read_number(sim_fd *e, const char *name) {
  char buf[32];
  if (read_attr(e, name, buf, sizeof buf) <= 0) return 0;
  return static_cast<uint32_t>(strtoul(buf, nullptr, 0));
}

int type_code(const char *word) {
  static const struct {
    const char *word;
    int code;
  } k_types[] = {{"nand", MTD_NAND}, {"nor", MTD_NOR}, {"mlc-nand", MTD_MLC_NAND},
                 {"ram", MTD_RAM},   {"rom", MTD_ROM}, {"absent", MTD_ABSENT}};
  for (const auto &t : k_types)
    if (strcmp(word, t.word) == 0) return t.code;
  return -1;
}

const char *open_mode(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY: return "ro";
    case O_WRONLY: return "wo";
    default: return "rw";
  }
}

ssize_t fail(int err) {
  errno = err;
  return -1;
}

// The descriptor's MTD node, or nullptr (errno ENOTTY) for anything else.
sim_fd *mtd_of(int fd) {
  sim_fd *e = sim_fd_get(fd);
  if (e != nullptr && e->kind == SIM_MTD) return e;
  errno = ENOTTY;
  return nullptr;
}

// The device's length, asked afresh: a truncate(2) by path changes it
// without a notice on the watched folder. 0, or the error.
int refresh_size(int fd, sim_fd *e, mtd_geom *g) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return errno;
  e->geom.size = g->size = static_cast<uint64_t>(st.st_size);
  return 0;
}

// The start of every MTD operation: an injected fault, else the geometry
// of the moment. 0, or the error the operation fails with. A page write
// asks for the length only when it reaches the end known so far (see
// flash_write), which spares every page a system call.
int mtd_begin(int fd, sim_fd *e, sim_op op, mtd_geom *g) {
  if (sim_fault(op, e->path)) return EIO;
  if (sim_geom_read(fd, e, g) != 0) return errno;
  return op == OP_WRITE ? 0 : refresh_size(fd, e, g);
}

// The node's bad-block list for the rules.
int bad_in_range(void *e, uint64_t first, uint64_t last) {
  return sim_bad_in_range(static_cast<sim_fd *>(e), first, last);
}
mtd_bad_blocks bad_blocks_of(sim_fd *e) { return {bad_in_range, e}; }

// A write to flash through descriptor fd at `offset`.
ssize_t flash_write(int fd, sim_fd *e, const void *buf, size_t count, uint64_t offset) {
  mtd_geom g{};
  size_t n = count;
  int cut = 0;
  int err = mtd_begin(fd, e, OP_WRITE, &g);
  if (err == 0 && offset + n > g.size) err = refresh_size(fd, e, &g);
  if (err == 0) err = mtd_write_refusal(g, bad_blocks_of(e), offset, &n);
  if (err == 0 && n > 0) {
    cut = sim_power_tick();
    size_t stored = cut ? n / 2 : n;
    if (sim_program(fd, e, g, static_cast<const unsigned char *>(buf), stored, offset) != 0) err = errno;
  }
  sim_trace_held(sim_line().word("write ").word(e->path).word(" ").hex(offset, 8).word(" ").dec(count).fail(err).word(
      cut ? " power_cut" : ""));
  if (cut) sim_power_die();
  if (err != 0) return fail(err);
  return static_cast<ssize_t>(n);
}

ssize_t flash_read(int fd, sim_fd *e, void *buf, size_t count, uint64_t offset, bool positional) {
  int err = 0;
  ssize_t r = -1;
  if (sim_fault(OP_READ, e->path)) {
    err = EIO;
  } else {
    r = positional ? pread(fd, buf, count, static_cast<off_t>(offset)) : read(fd, buf, count);
    if (r < 0) err = errno;
  }
  if (e->kind != SIM_PLAIN)
    sim_trace_held(sim_line().word("read ").word(e->path).word(" ").hex(offset, 8).word(" ").dec(count).fail(err));
  if (err != 0) return fail(err);
  return r;
}

}  // namespace

int sim_geom_read(int fd, sim_fd *e, mtd_geom *g) {
  uint64_t gen = sim_refresh();
  if (e->sysdir >= 0 && e->geom_gen == gen) {
    *g = e->geom;
    errno = e->geom_err;
    return e->geom_err != 0 ? -1 : 0;
  }
  char word[32];
  int err = 0;
  mtd_geom fresh{};
  if (read_attr(e, "type", word, sizeof word) < 0) {
    err = ENOTTY;  // not an MTD device: the kernel knows no such request
  } else {
    size_t len = strlen(word);
    while (len > 0 && (word[len - 1] == '\n' || word[len - 1] == ' ' || word[len - 1] == '\t')) word[--len] = '\0';
    fresh.type = type_code(word);
    if (fresh.type < 0) err = ENOTTY;
  }
  if (err == 0) {
    fresh.erasesize = read_number(e, "erasesize");
    fresh.writesize = read_number(e, "writesize");
    fresh.oobsize = read_number(e, "oobsize");
    struct stat st{};
    if (fstat(fd, &st) != 0) return -1;
    fresh.size = static_cast<uint64_t>(st.st_size);
  }
  e->geom = fresh;
  e->geom_err = err;
  e->geom_gen = gen;
  *g = fresh;
  errno = err;
  return err != 0 ? -1 : 0;
}

namespace {

// Reads the list of bad blocks into e->bad.
void load_bad_list(sim_fd *e) {
  e->bad_count = 0;
  int fd = e->sysdir >= 0 ? openat(e->sysdir, "sim_bad_blocks", O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return;
  // Numbers may straddle two reads.
  char buf[4096];
  uint64_t value = 0;
  bool in_number = false;
  size_t cap = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    for (ssize_t i = 0; i <= n; i++) {
      bool digit = i < n && buf[i] >= '0' && buf[i] <= '9';
      if (digit) {
        value = value * 10 + static_cast<uint64_t>(buf[i] - '0');
        in_number = true;
        continue;
      }
      if (i == n && n > 0) break;  // a number may go on in the next read
      if (!in_number) continue;
      if (e->bad_count == cap) {
        size_t grown_cap = cap == 0 ? 16 : 2 * cap;
        uint64_t *grown = static_cast<uint64_t *>(realloc(e->bad, grown_cap * sizeof *grown));
        if (grown == nullptr) break;
        e->bad = grown;
        cap = grown_cap;
      }
      if (e->bad_count < cap) e->bad[e->bad_count++] = value;
      in_number = false;
      value = 0;
    }
    if (n <= 0) break;
  }
  close(fd);
}

}  // namespace

int sim_bad_in_range(sim_fd *e, uint64_t first, uint64_t last) {
  // The generation was brought up to date by the geometry read of this
  // same operation.
  uint64_t gen = e->geom_gen;
  if (e->sysdir < 0 || e->bad_gen != gen) {
    load_bad_list(e);
    e->bad_gen = gen;
  }
  for (size_t i = 0; i < e->bad_count; i++)
    if (e->bad[i] >= first && e->bad[i] <= last) return 1;
  return 0;
}

// ---- files ---------------------------------------------------------------------

int sim_open(const char *path, int flags, mode_t mode) {
  sim_trace_flush();
  char real[PATH_MAX];
  bool literal = plat_is_literal_path(path);
  sim_kind kind = literal ? SIM_PLAIN : sim_kind_of(path);
  int fd = -1, err = 0;
  if (sim_fault(OP_OPEN, path)) {
    err = EIO;
  } else if (path[0] == '/' && !literal && sim_under_root(path, real, sizeof real) != 0) {
    err = ENAMETOOLONG;
  } else {
    fd = open(path[0] == '/' && !literal ? real : path, flags, mode);
    if (fd < 0) err = errno;
  }
  if (kind != SIM_PLAIN) sim_trace(sim_line().word("open ").word(path).word(" ").word(open_mode(flags)).fail(err));
  if (fd < 0) return static_cast<int>(fail(err));
  sim_fd_add(fd, path, kind);
  return fd;
}

int sim_close(int fd) {
  sim_trace_flush();
  sim_fd *e = sim_fd_get(fd);
  if (e == nullptr) return close(fd);
  int err = 0;
  bool faulted = sim_fault(OP_CLOSE, e->path);
  if (e->kind != SIM_PLAIN) sim_trace(sim_line().word("close ").word(e->path).fail(faulted ? EIO : 0));
  sim_fd_drop(fd);
  // The descriptor is released even when the close reports an error, as in
  // the kernel.
  if (close(fd) != 0) err = errno;
  if (faulted) err = EIO;
  if (err != 0) return static_cast<int>(fail(err));
  return 0;
}

ssize_t sim_read(int fd, void *buf, size_t count) {
  sim_fd *e = sim_fd_get(fd);
  if (e == nullptr) return read(fd, buf, count);
  off_t pos = e->kind == SIM_PLAIN ? 0 : lseek(fd, 0, SEEK_CUR);
  return flash_read(fd, e, buf, count, static_cast<uint64_t>(pos < 0 ? 0 : pos), false);
}

ssize_t sim_pread(int fd, void *buf, size_t count, off_t offset) {
  sim_fd *e = sim_fd_get(fd);
  if (e == nullptr) return pread(fd, buf, count, offset);
  return flash_read(fd, e, buf, count, static_cast<uint64_t>(offset), true);
}

ssize_t sim_write(int fd, const void *buf, size_t count) {
  sim_fd *e = sim_fd_get(fd);
  if (e == nullptr || e->kind != SIM_MTD) {
    if (e != nullptr && sim_fault(OP_WRITE, e->path)) return fail(EIO);
    return write(fd, buf, count);
  }
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  ssize_t r = flash_write(fd, e, buf, count, static_cast<uint64_t>(pos));
  if (r > 0) lseek(fd, pos + r, SEEK_SET);
  return r;
}

ssize_t sim_pwrite(int fd, const void *buf, size_t count, off_t offset) {
  sim_fd *e = sim_fd_get(fd);
  if (e == nullptr || e->kind != SIM_MTD) {
    if (e != nullptr && sim_fault(OP_WRITE, e->path)) return fail(EIO);
    return pwrite(fd, buf, count, offset);
  }
  if (offset < 0) return fail(EINVAL);
  return flash_write(fd, e, buf, count, static_cast<uint64_t>(offset));
}

int sim_stat(const char *path, struct stat *st) {
  sim_trace_flush();
  char real[PATH_MAX];
  return stat(sim_resolve(path, real, sizeof real), st);
}

int sim_access(const char *path, int mode) {
  sim_trace_flush();
  char real[PATH_MAX];
  return access(sim_resolve(path, real, sizeof real), mode);
}

FILE *sim_fopen(const char *path, const char *mode) {
  sim_trace_flush();
  if (sim_fault(OP_OPEN, path)) {
    errno = EIO;
    return nullptr;
  }
  char real[PATH_MAX];
  return fopen(sim_resolve(path, real, sizeof real), mode);
}

// ---- MTD requests ------------------------------------------------------------------

int sim_mtd_getinfo(int fd, plat_mtd_info *info) {
  sim_fd *e = mtd_of(fd);
  if (e == nullptr) return -1;
  mtd_geom g{};
  int err = mtd_begin(fd, e, OP_GETINFO, &g);
  if (err == 0) {
    info->type = static_cast<uint8_t>(g.type);
    info->flags = mtd_info_flags(g.type);
    info->size = static_cast<uint32_t>(g.size);
    info->erasesize = g.erasesize;
    info->writesize = g.writesize;
    info->oobsize = g.oobsize;
  }
  sim_trace(sim_line().word("getinfo ").word(e->path).fail(err));
  return err != 0 ? static_cast<int>(fail(err)) : 0;
}

int sim_mtd_getbadblock(int fd, int64_t offset) {
  sim_fd *e = mtd_of(fd);
  if (e == nullptr) return -1;
  mtd_geom g{};
  int bad = 0;
  int err = mtd_begin(fd, e, OP_BADBLOCK, &g);
  if (err == 0) err = mtd_bad_block(g, bad_blocks_of(e), offset, &bad);
  sim_line line;
  // The offset as the kernel's 64-bit request carries it.
  line.word("badblock ").word(e->path).word(" ").hex(static_cast<uint64_t>(offset), 8);
  if (err != 0) {
    sim_trace(line.fail(err));
    return static_cast<int>(fail(err));
  }
  sim_trace(line.word(bad ? " 1" : " 0"));
  return bad;
}

namespace {

// One erase block of a MEMERASE: each counts for power cuts, and the one
// at which the power goes is erased only in its first half.
struct erase_walk {
  int fd;
  sim_fd *e;
  const mtd_geom *g;
  int cut;
};

int erase_one(void *ctx, uint64_t at) {
  erase_walk *w = static_cast<erase_walk *>(ctx);
  w->cut = sim_power_tick();
  const uint64_t length = w->cut ? w->g->erasesize / 2 : w->g->erasesize;
  const int err = sim_erase_block(w->fd, w->e, *w->g, at, length) != 0 ? errno : 0;
  return err == 0 && w->cut ? k_mtd_erase_stop : err;
}

}  // namespace

int sim_mtd_erase(int fd, uint32_t start, uint32_t length) {
  sim_fd *e = mtd_of(fd);
  if (e == nullptr) return -1;
  mtd_geom g{};
  erase_walk walk{fd, e, &g, 0};
  int err = mtd_begin(fd, e, OP_ERASE, &g);
  if (err == 0) err = mtd_erase(g, bad_blocks_of(e), start, length, erase_one, &walk);
  sim_trace(sim_line().word("erase ").word(e->path).word(" ").hex(start, 8).word(" ").hex(length, 8).fail(err).word(
      walk.cut ? " power_cut" : ""));
  if (walk.cut) sim_power_die();
  return err != 0 ? static_cast<int>(fail(err)) : 0;
}
