// The sim camera tool: create, inspect and boot a simulated camera.
//
// A companion tool: it builds the camera directory with plain POSIX calls,
// but reads a camera back (environment, flash) through the update tool's own
// store and platform layer, so bad blocks, geometry and paths behave exactly
// as they do for the tool.
#include "tools/simcam/simcam.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crc32.h"
#include "common/fwtypes.h"
#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "image/upfw_image.h"
#include "platform/platform.h"
#include "platform/sim.h"
#include "upgrade/part_table.h"

namespace {

// Capacity of every path buffer in this file; join refuses a path that would not fit.
constexpr size_t PATH_SIZE = 4096;

// The camera's partitions in MTD order (mtd0 .. mtd10) with their default sizes.
struct layout_row {
  // The partition name as written to proc/mtd and as matched by --bad and --size.
  const char *name;
  uint32_t size;
};
// Entry i is partition mtd i: write_partitions creates dev/mtd<i> from it, and write_sysfs,
// write_proc and check_options use the same index. Every default size is a whole multiple of both
// 128 KiB and 256 KiB, so the defaults fit every --page choice.
constexpr layout_row layout[SIMCAM_PART_COUNT] = {
    {"uboot", 512u << 10}, {"env1", 512u << 10}, {"env2", 512u << 10}, {"ker1", 1u << 20},
    {"ker2", 1u << 20},    {"fs1", 2u << 20},    {"fs2", 2u << 20},    {"cfg", 256u << 10},
    {"oem", 256u << 10},   {"rsd", 256u << 10},  {"ai", 1u << 20},
};
// Indices into layout. The bank-2 kernel and file system are IDX_KER1 + 1 and IDX_FS1 + 1, which
// is how write_payloads picks the running bank's partitions.
constexpr int IDX_UBOOT = 0, IDX_ENV1 = 1, IDX_ENV2 = 2, IDX_KER1 = 3, IDX_FS1 = 5;

// Installed payload sizes: whole pages for every supported page size.
constexpr uint32_t UBOOT_PAYLOAD = 128u << 10;
// 64 KiB is 32 pages of 2048 bytes or 16 pages of 4096 bytes, so lay_payload never writes a short
// last page for the installed payloads.
constexpr uint32_t KERNEL_PAYLOAD = 64u << 10;
constexpr uint32_t FS_PAYLOAD = 128u << 10;

// NOR environment partitions: 64 KiB sectors, byte-wise writes.
constexpr uint32_t NOR_ERASE_SIZE = 64u << 10;

// The environment copy: the first 256 KiB of each environment device.
constexpr size_t ENV_IMAGE_SIZE = 0x40000;

// The product code put into the identity EEPROM unless --eeprom replaces it. It keeps within the
// 32 characters that --eeprom accepts.
constexpr const char *DEFAULT_EEPROM_CODE = "TSV6A2B0C1D2E3F4G5H40J8K9L000MXY";
// Each is looked up on the host PATH and linked as DIR/bin/<name>; create fails if any one is
// missing.
constexpr const char *HOST_PROGRAMS[] = {"sh", "cat", "grep", "rm", "chmod", "sync", "echo"};
constexpr const char *STANDIN_LINKS[] = {"usr/sbin/flash_erase", "bin/reboot", "bin/killall",
                                         "bin/ubidetach", "bin/lsof"};
constexpr const char *STANDIN_NAME = "upfw-sim-standin";

// The format attribute lets the compiler check each fail call's arguments against its format
// string.
void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Only prints the message with the tool prefix; each caller still returns -1 itself.
void fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("upfw-simcam: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

// dir + "/" + rel into out; -1 when it does not fit.
int join(char *out, size_t size, const char *dir, const char *rel) {
  // snprintf returns the length it needed, so n >= size means the path was cut short, e.g. a
  // 5000-byte result in a 4096-byte buffer.
  const int n = snprintf(out, size, "%s/%s", dir, rel);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    fail("path too long: %s/%s", dir, rel);
    return -1;
  }
  return 0;
}

// Creates dir/rel and its parents.
int make_dirs(const char *dir, const char *rel) {
  char path[PATH_SIZE];
  if (join(path, sizeof path, dir, rel) != 0) return -1;
  // Scanning starts just after dir, so dir itself must already exist. Each '/' is turned into '\0'
  // in turn, the prefix is made, and the slash is put back. For dir "/c" and rel "sys/class/mtd"
  // this makes /c/sys, then /c/sys/class, then /c/sys/class/mtd.
  for (char *p = path + strlen(dir) + 1;; p++) {
    const char c = *p;
    if (c != '/' && c != '\0') continue;
    *p = '\0';
    // EEXIST is accepted so that creating again over an existing camera with --force succeeds.
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
      fail("mkdir %s: %s", path, strerror(errno));
      return -1;
    }
    *p = c;
    if (c == '\0') return 0;
  }
}

// Creates or truncates dir/rel and writes all len bytes in a single write call.
int write_file(const char *dir, const char *rel, const void *data, size_t len) {
  char path[PATH_SIZE];
  if (join(path, sizeof path, dir, rel) != 0) return -1;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    fail("create %s: %s", path, strerror(errno));
    return -1;
  }
  // An empty file needs no write call; n is then 0 and matches len.
  const ssize_t n = len ? write(fd, data, len) : 0;
  // errno is saved before close, which may change it. A short write that set no error is reported
  // as EIO.
  const int saved = errno;
  if (close(fd) != 0 || n != static_cast<ssize_t>(len)) {
    fail("write %s: %s", path, strerror(n < 0 ? saved : EIO));
    return -1;
  }
  return 0;
}

int write_text(const char *dir, const char *rel, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Text that would be truncated in the 2048-byte buffer is refused rather than written short.
int write_text(const char *dir, const char *rel, const char *fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
    fail("text of %s too long", rel);
    return -1;
  }
  return write_file(dir, rel, text, static_cast<size_t>(n));
}

// Removes dir/rel when it exists (optional files of an earlier camera).
int remove_file(const char *dir, const char *rel) {
  char path[PATH_SIZE];
  if (join(path, sizeof path, dir, rel) != 0) return -1;
  // A missing file counts as removed. Options that turn a file off therefore work both on a fresh
  // directory and over an earlier camera.
  if (unlink(path) != 0 && errno != ENOENT) {
    fail("remove %s: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

int make_link(const char *dir, const char *rel, const char *target) {
  // Any earlier file or link at rel is removed first, because symlink fails when the name already
  // exists.
  if (remove_file(dir, rel) != 0) return -1;
  char path[PATH_SIZE];
  if (join(path, sizeof path, dir, rel) != 0) return -1;
  if (symlink(target, path) != 0) {
    fail("symlink %s: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

// 1 when dir exists and holds anything, 0 when empty or missing, -1 when
// it cannot be read.
int dir_has_entries(const char *dir) {
  DIR *d = opendir(dir);
  // A missing directory reads as empty so that create can make it. Other open errors leave errno
  // set for the caller's message.
  if (d == nullptr) return errno == ENOENT ? 0 : -1;
  int found = 0;
  // Stops at the first entry other than "." and "..".
  for (dirent *e = readdir(d); e != nullptr && !found; e = readdir(d))
    found = strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
  closedir(d);
  return found;
}

uint32_t part_erase_size(const simcam_options *o, int idx) {
  // Only env1 and env2 with --nor-env use the 64 KiB NOR sector. Every other partition, including
  // the environment partitions without --nor-env, uses the NAND erase block of the chosen page
  // size.
  const bool nor = o->nor_env && (idx == IDX_ENV1 || idx == IDX_ENV2);
  return nor ? NOR_ERASE_SIZE : o->erase_size;
}

bool block_is_bad(const simcam_part_opt &p, uint32_t block) {
  for (int i = 0; i < p.bad_count; i++)
    if (p.bad[i] == block) return true;
  return false;
}

// Exact, case-sensitive match against the layout names; -1 for an unknown name.
int part_index(const char *name) {
  for (int i = 0; i < SIMCAM_PART_COUNT; i++)
    if (strcmp(layout[i].name, name) == 0) return i;
  return -1;
}

// ---- option values --------------------------------------------------------------

int parse_u32(const char *text, int base, uint32_t *out, char **end) {
  // strtoul would accept a sign and turn "-1" into a huge value, so signed and empty text is
  // refused before parsing.
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return -1;
  errno = 0;
  const unsigned long v = strtoul(text, end, base);
  // errno catches overflow in strtoul, end == text catches input with no digits, and the
  // UINT32_MAX test covers a 64-bit unsigned long. Callers check what follows *end themselves.
  if (errno != 0 || *end == text || v > UINT32_MAX) return -1;
  *out = static_cast<uint32_t>(v);
  return 0;
}

// ---- the flash contents ---------------------------------------------------------------

// Deterministic payload bytes for one installed partition.
void fill_payload(uint8_t *buf, uint32_t size, const char *part, uint32_t ver, uint32_t date) {
  // Seeds a xorshift generator from the partition name, version and date. The same options
  // therefore always give the same bytes, while another bank, version or date gives different
  // ones. A zero seed would stay zero forever, so it is replaced by 1.
  uint32_t x = crc32(0, part, strlen(part)) ^ ver ^ (date << 1) ^ 0x9E3779B9u;
  if (x == 0) x = 1;
  for (uint32_t i = 0; i < size; i++) {
    // A 32-bit xorshift step with shifts 13, 17 and 5; each output byte is the top byte of the new
    // state.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    buf[i] = static_cast<uint8_t>(x >> 24);
  }
}

// Lays data into the partition file as the NAND writer does: from the
// partition's start, page by page, every bad erase block skipped, a short
// last page left 0xFF behind the data.
int lay_payload(int fd, const char *part, const simcam_part_opt &p, uint32_t erase_size,
                uint32_t page_size, const uint8_t *data, uint32_t size) {
  // examined remembers the last block tested, so each block's bad status is checked once, at the
  // first page written into it.
  uint32_t offset = 0, done = 0;
  int64_t examined = -1;
  while (done < size) {
    // Running past the partition end while skipping bad blocks fails. With 128 KiB blocks and a
    // 256 KiB partition whose block 0 is bad, a 128 KiB payload fills block 1; with both blocks
    // bad it ends here.
    if (offset >= p.size) {
      fail("%s: %u payload bytes do not fit between the bad blocks", part, size);
      return -1;
    }
    const uint32_t block = offset / erase_size;
    if (static_cast<int64_t>(block) != examined) {
      examined = block;
      if (block_is_bad(p, block)) {
        // Jumps to the start of the next block without writing. With 128 KiB blocks and block 0
        // bad, writing starts at offset 131072.
        offset = (block + 1) * erase_size;
        continue;
      }
    }
    // Only the last page can be short. The rest of that page keeps the 0xFF that write_partitions
    // put there.
    const uint32_t n = size - done < page_size ? size - done : page_size;
    if (pwrite(fd, data + done, n, offset) != static_cast<ssize_t>(n)) {
      fail("%s: write: %s", part, strerror(errno));
      return -1;
    }
    done += n;
    // The offset moves a whole page even after a short write, matching the page-by-page layout.
    offset += page_size;
  }
  return 0;
}

// One installed payload: its partition name and mtd index, version, byte size, date word and the
// CRC-32 of its bytes. These rows feed both the ledger and the environment records.
struct installed {
  const char *part;
  int idx;
  uint32_t ver;
  uint32_t size;
  uint32_t date;
  uint32_t crc;
};

// Creates each dev/mtd<i> at its configured size and fills it with 0xFF, the erased state, in 64
// KiB chunks. The later writers open these files without O_CREAT, so this step must run first.
int write_partitions(const char *dir, const simcam_options *o) {
  uint8_t ff[64 << 10];
  memset(ff, 0xFF, sizeof ff);
  for (int i = 0; i < SIMCAM_PART_COUNT; i++) {
    char rel[64], path[PATH_SIZE];
    snprintf(rel, sizeof rel, "dev/mtd%d", i);
    if (join(path, sizeof path, dir, rel) != 0) return -1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      fail("create %s: %s", path, strerror(errno));
      return -1;
    }
    int rc = 0;
    // The last chunk is shortened to what remains; a 256 KiB partition takes exactly four full
    // chunks.
    for (uint32_t done = 0; done < o->parts[i].size && rc == 0; done += sizeof ff) {
      const size_t n = o->parts[i].size - done < sizeof ff ? o->parts[i].size - done : sizeof ff;
      if (write(fd, ff, n) != static_cast<ssize_t>(n)) rc = -1;
    }
    if (close(fd) != 0 || rc != 0) {
      fail("fill %s: %s", path, strerror(errno));
      return -1;
    }
  }
  return 0;
}

// Writes the per-partition sysfs attributes: type, erase size, write size and spare size. NOR
// environment partitions report a write size of 1 and no spare area. A space-separated
// sim_bad_blocks list is written when the partition has bad blocks.
int write_sysfs(const char *dir, const simcam_options *o) {
  for (int i = 0; i < SIMCAM_PART_COUNT; i++) {
    char base[64], rel[96];
    snprintf(base, sizeof base, "sys/class/mtd/mtd%d", i);
    if (make_dirs(dir, base) != 0) return -1;
    const bool nor = o->nor_env && (i == IDX_ENV1 || i == IDX_ENV2);
    snprintf(rel, sizeof rel, "%s/type", base);
    if (write_text(dir, rel, "%s\n", nor ? "nor" : "nand") != 0) return -1;
    snprintf(rel, sizeof rel, "%s/erasesize", base);
    if (write_text(dir, rel, "%u\n", part_erase_size(o, i)) != 0) return -1;
    snprintf(rel, sizeof rel, "%s/writesize", base);
    if (write_text(dir, rel, "%u\n", nor ? 1u : o->page_size) != 0) return -1;
    snprintf(rel, sizeof rel, "%s/oobsize", base);
    if (write_text(dir, rel, "%u\n", nor ? 0u : o->oob_size) != 0) return -1;
    snprintf(rel, sizeof rel, "%s/sim_bad_blocks", base);
    const simcam_part_opt &p = o->parts[i];
    // A partition without bad blocks gets no list. Removing the file clears a list left by an
    // earlier camera in the same directory.
    if (p.bad_count == 0) {
      if (remove_file(dir, rel) != 0) return -1;
      continue;
    }
    char list[SIMCAM_MAX_BAD * 12];
    size_t len = 0;
    for (int b = 0; b < p.bad_count; b++)
      len += static_cast<size_t>(snprintf(list + len, sizeof list - len, "%s%u", b ? " " : "", p.bad[b]));
    if (write_text(dir, rel, "%s\n", list) != 0) return -1;
  }
  return 0;
}

// Writes proc/mtd in the kernel's layout with hex sizes; the default env1 line reads mtd1:
// 00080000 00020000 "env1". It also writes cmdline from the chosen bootargs, a drop_caches file
// and a fixed mount table.
int write_proc(const char *dir, const simcam_options *o, const char *bootargs) {
  char mtd[2048];
  size_t len = static_cast<size_t>(snprintf(mtd, sizeof mtd, "dev:    size   erasesize  name\n"));
  for (int i = 0; i < SIMCAM_PART_COUNT; i++)
    len += static_cast<size_t>(snprintf(mtd + len, sizeof mtd - len, "mtd%d: %08x %08x \"%s\"\n", i,
                                        o->parts[i].size, part_erase_size(o, i), layout[i].name));
  if (write_file(dir, "proc/mtd", mtd, len) != 0) return -1;
  if (write_text(dir, "proc/cmdline", "%s\n", bootargs) != 0) return -1;
  if (write_text(dir, "proc/sys/vm/drop_caches", "0\n") != 0) return -1;
  // The AI partition's mount line is appended only with --ai-mount.
  return write_text(dir, "proc/mounts",
                    "ubi0:rootfs / ubifs rw,relatime 0 0\n"
                    "proc /proc proc rw,relatime 0 0\n"
                    "sysfs /sys sysfs rw,relatime 0 0\n"
                    "tmpfs /dev/shm tmpfs rw,relatime 0 0\n"
                    "tmpfs /tmp tmpfs rw,relatime 0 0\n"
                    "ubi2:cfg /mnt/nand ubifs rw,relatime 0 0\n"
                    "ubi3:oem /mnt/nand2 ubifs rw,relatime 0 0\n"
                    "tmpfs /mnt/nand3 tmpfs rw,relatime 0 0\n"
                    "%s",
                    o->ai_mount ? "ubi1:ai /mnt/nand4 ubifs rw,relatime 0 0\n" : "");
}

// The redundant environment: the same variables in both copies, flags
// chosen so that the boot loader loads /dev/mtd1 (NAND: counter 2 against 1;
// NOR: active against obsolete).
int write_environment(const char *dir, const simcam_options *o, const char *bootargs,
                      const char *bootcmd, const installed *inst, int inst_count) {
  // Holds seven fixed variables, an optional chipinfo and up to three partition records, so at
  // most 11 of the 16 rows are used. Each row takes up to 600 bytes including the name.
  char vars[16][600];
  const char *entries[16];
  size_t n = 0;
  snprintf(vars[n++], sizeof vars[0], "bootargs=%s", bootargs);
  snprintf(vars[n++], sizeof vars[0], "bootcmd=%s", bootcmd);
  snprintf(vars[n++], sizeof vars[0], "bootdelay=1");
  snprintf(vars[n++], sizeof vars[0], "baudrate=115200");
  snprintf(vars[n++], sizeof vars[0], "ethaddr=00:12:41:5c:3e:a0");
  snprintf(vars[n++], sizeof vars[0], "ipaddr=192.168.1.10");
  snprintf(vars[n++], sizeof vars[0], "serverip=192.168.1.100");
  if (o->chipinfo[0] != '\0') snprintf(vars[n++], sizeof vars[0], "chipinfo=%s", o->chipinfo);
  // With --no-records the environment carries no partition records at all.
  for (int i = 0; o->records && i < inst_count; i++) {
    part_info r = {};
    str_copy(r.name, sizeof r.name, inst[i].part);
    r.ver = inst[i].ver;
    r.size = inst[i].size;
    r.date = inst[i].date;
    char text[160];
    // Each record is formatted by part_info_format and stored under its partition's own name, e.g.
    // ker1=<record text>.
    part_info_format(&r, text, sizeof text);
    snprintf(vars[n++], sizeof vars[0], "%s=%s", inst[i].part, text);
  }
  for (size_t i = 0; i < n; i++) entries[i] = vars[i];

  uint8_t *image = static_cast<uint8_t *>(malloc(ENV_IMAGE_SIZE));
  if (image == nullptr) {
    fail("no memory for the environment");
    return -1;
  }
  int rc = 0;
  // Both copies carry the same variables and differ only in the flag byte: 2 against 1 on NAND,
  // active against obsolete on NOR. That difference makes env1 the copy that is loaded.
  for (int copy = 0; copy < 2 && rc == 0; copy++) {
    const uint8_t flags = o->nor_env ? (copy == 0 ? ENV_FLAG_ACTIVE : ENV_FLAG_OBSOLETE)
                                     : static_cast<uint8_t>(copy == 0 ? 2 : 1);
    // The image is rebuilt for each copy because its flag byte differs.
    rc = env_build_image(image, ENV_IMAGE_SIZE, flags, entries, n);
    if (rc != 0) {
      fail("the environment variables do not fit");
      break;
    }
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%s/dev/mtd%d", dir, copy == 0 ? IDX_ENV1 : IDX_ENV2);
    const int fd = open(path, O_WRONLY);
    rc = fd < 0 ? -1 : 0;
    // The whole 256 KiB copy is written at offset 0; check_options has made sure both environment
    // partitions are at least that large.
    if (rc == 0 && pwrite(fd, image, ENV_IMAGE_SIZE, 0) != static_cast<ssize_t>(ENV_IMAGE_SIZE)) rc = -1;
    if (fd >= 0 && close(fd) != 0) rc = -1;
    if (rc != 0) fail("write the environment into %s: %s", path, strerror(errno));
  }
  free(image);
  return rc;
}

// Writes the installed payloads and the ledger sim/payloads of them.
int write_payloads(const char *dir, const simcam_options *o, installed *inst) {
  // 0 for bank 1 and 1 for bank 2; it selects ker1/fs1 or ker2/fs2. The boot loader row is the
  // same for both banks.
  const int bank_off = o->bank - 1;
  installed rows[3] = {
      {"uboot", IDX_UBOOT, o->uboot_version, UBOOT_PAYLOAD, o->fw_date, 0},
      {layout[IDX_KER1 + bank_off].name, IDX_KER1 + bank_off, o->fw_version, KERNEL_PAYLOAD, o->fw_date, 0},
      {layout[IDX_FS1 + bank_off].name, IDX_FS1 + bank_off, o->fw_version, FS_PAYLOAD, o->fw_date, 0},
  };
  // One buffer, sized for the largest payload (the 128 KiB boot loader), is reused for all three
  // rows.
  uint8_t *buf = static_cast<uint8_t *>(malloc(UBOOT_PAYLOAD));
  if (buf == nullptr) {
    fail("no memory for the payloads");
    return -1;
  }
  char ledger[1024];
  size_t len = static_cast<size_t>(snprintf(ledger, sizeof ledger, "# part ver size date crc32\n"));
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; i++) {
    installed &r = rows[i];
    fill_payload(buf, r.size, r.part, r.ver, r.date);
    r.crc = crc32(0, buf, r.size);
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%s/dev/mtd%d", dir, r.idx);
    const int fd = open(path, O_WRONLY);
    if (fd < 0) {
      fail("open %s: %s", path, strerror(errno));
      rc = -1;
      break;
    }
    rc = lay_payload(fd, r.part, o->parts[r.idx], o->erase_size, o->page_size, buf, r.size);
    if (close(fd) != 0) rc = -1;
    // Each ledger line holds the name, hex version, decimal size, hex date and hex CRC, the format
    // read_ledger parses back.
    len += static_cast<size_t>(snprintf(ledger + len, sizeof ledger - len, "%s 0x%08x %u 0x%08x 0x%08x\n",
                                        r.part, r.ver, r.size, r.date, r.crc));
    // inst receives each row with its CRC; write_environment turns these into the partition
    // records.
    inst[i] = r;
  }
  free(buf);
  if (rc != 0) return -1;
  // The ledger is written only after all three payloads were laid out.
  return write_file(dir, "sim/payloads", ledger, len);
}

// With an EEPROM, dev/i2c-2 is a 256-byte image: a 32-byte code field padded with zeros, then
// 0xFF. With --eeprom none the node is removed.
int write_devices(const char *dir, const simcam_options *o) {
  if (o->eeprom) {
    uint8_t rom[256];
    memset(rom, 0xFF, sizeof rom);
    memset(rom, 0, 32);
    // The copy is capped at 32 bytes; the rest of the code field stays zero.
    memcpy(rom, o->eeprom_code, str_len_bounded(o->eeprom_code, 32));
    if (write_file(dir, "dev/i2c-2", rom, sizeof rom) != 0) return -1;
  } else if (remove_file(dir, "dev/i2c-2") != 0) {
    return -1;
  }
  // dev/mem is created as an empty file, or removed with --no-dev-mem.
  if (o->dev_mem ? write_file(dir, "dev/mem", "", 0) : remove_file(dir, "dev/mem")) return -1;
  // The MDIO file reports ready and finished, with the PHY identifier in hex; by default it reads
  // value=0xFFFF.
  return write_text(dir, "sim/mdio", "ready=1\nfinish=1\nvalue=0x%X\n", o->phy_id);
}

int write_markers(const char *dir, const simcam_options *o) {
  // Each marker file exists only when its option asks for it; otherwise a leftover one is removed.
  // ai_type is written without a line end and sensor_type with one.
  if (o->ai_type[0] ? write_text(dir, "tmp/ai_type", "%s", o->ai_type) : remove_file(dir, "tmp/ai_type"))
    return -1;
  if (o->ai_update ? write_text(dir, "tmp/ai_update", "1\n") : remove_file(dir, "tmp/ai_update"))
    return -1;
  if (o->sensor[0] ? write_text(dir, "tmp/sensor_type", "%s\n", o->sensor)
                   : remove_file(dir, "tmp/sensor_type"))
    return -1;
  // The fault and power-cut controls of an earlier camera must not carry over.
  const char *controls[] = {"sim/power_cut_after", "sim/faults", "sim/umount_busy"};
  for (const char *c : controls)
    if (remove_file(dir, c) != 0) return -1;
  // Each new camera starts with an empty trace log.
  return write_file(dir, "sim/trace.log", "", 0);
}

// Directory of the running executable: the stand-in program lies beside it.
int exe_dir(char *out, size_t size) {
  // readlink does not terminate its result, so one byte is kept back for the '\0'. The
  // executable's name is then cut off at the last slash.
  const ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0) {
    fail("cannot find my own executable: %s", strerror(errno));
    return -1;
  }
  out[n] = '\0';
  char *slash = strrchr(out, '/');
  if (slash == nullptr) return -1;
  *slash = '\0';
  return 0;
}

// Full path of a host program found through the host PATH.
int find_host_program(const char *name, char *out, size_t size) {
  // Tries each PATH element in order, falling back to /usr/bin:/bin when PATH is unset or empty.
  // Empty and relative elements are skipped, so the link target is always absolute.
  const char *path = getenv("PATH");
  if (path == nullptr || *path == '\0') path = "/usr/bin:/bin";
  while (*path != '\0') {
    const char *colon = strchr(path, ':');
    const size_t len = colon ? static_cast<size_t>(colon - path) : strlen(path);
    const int n = snprintf(out, size, "%.*s/%s", static_cast<int>(len), path, name);
    if (len > 0 && out[0] == '/' && n > 0 && static_cast<size_t>(n) < size && access(out, X_OK) == 0) return 0;
    path += len;
    if (*path == ':') path++;
  }
  fail("host program %s not found in PATH", name);
  return -1;
}

int write_programs(const char *dir) {
  char bin[PATH_SIZE], target[PATH_SIZE];
  if (exe_dir(bin, sizeof bin) != 0) return -1;
  const int n = snprintf(target, sizeof target, "%s/%s", bin, STANDIN_NAME);
  if (n < 0 || static_cast<size_t>(n) >= sizeof target) return -1;
  if (access(target, X_OK) != 0)
    fprintf(stderr, "upfw-simcam: warning: %s not built yet; the stand-in links point to it\n", target);
  for (const char *rel : STANDIN_LINKS)
    if (make_link(dir, rel, target) != 0) return -1;
  for (const char *prog : HOST_PROGRAMS) {
    char rel[32];
    snprintf(rel, sizeof rel, "bin/%s", prog);
    if (find_host_program(prog, target, sizeof target) != 0 || make_link(dir, rel, target) != 0) return -1;
  }
  return 0;
}

// Refuses a bank other than 1 or 2, any partition that is not a whole, nonzero number of its erase
// blocks, a bad-block index outside its partition, and environment partitions smaller than the 256
// KiB copy. For example, --size env1:128K is one whole 128 KiB block but still fails the last
// test.
int check_options(const simcam_options *o) {
  if (o->bank != 1 && o->bank != 2) {
    fail("the running bank must be 1 or 2");
    return -1;
  }
  for (int i = 0; i < SIMCAM_PART_COUNT; i++) {
    const simcam_part_opt &p = o->parts[i];
    const uint32_t es = part_erase_size(o, i);
    if (p.size == 0 || p.size % es != 0) {
      fail("%s: size %u is not a whole number of %u-byte erase blocks", layout[i].name, p.size, es);
      return -1;
    }
    for (int b = 0; b < p.bad_count; b++)
      if (p.bad[b] >= p.size / es) {
        fail("%s: bad block %u lies beyond its %u blocks", layout[i].name, p.bad[b], p.size / es);
        return -1;
      }
  }
  if (o->parts[IDX_ENV1].size < ENV_IMAGE_SIZE || o->parts[IDX_ENV2].size < ENV_IMAGE_SIZE) {
    fail("env1 and env2 need at least %zu bytes", ENV_IMAGE_SIZE);
    return -1;
  }
  return 0;
}

}  // namespace

// ---- options ---------------------------------------------------------------------------

int simcam_parse_version(const char *text, uint32_t *out) {
  char *end = nullptr;
  if (text != nullptr && (strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0))
    return parse_u32(text + 2, 16, out, &end) == 0 && *end == '\0' ? 0 : -1;
  uint32_t v = 0;
  const char *p = text;
  for (int i = 0; i < 4; i++) {
    uint32_t byte;
    if (parse_u32(p, 10, &byte, &end) != 0 || byte > 255) return -1;
    // The first three bytes must end at a dot and the fourth at the end of the text, so both
    // "1.2.3" and "1.2.3.4.5" fail.
    if (*end != (i < 3 ? '.' : '\0')) return -1;
    v = v << 8 | byte;
    p = end + 1;
  }
  *out = v;
  return 0;
}

// Parses Y/M/D in decimal: year up to 65535, month 1 to 12, day 1 to 31, without checking the
// month's length. date_word packs the three values.
int simcam_parse_date(const char *text, uint32_t *out) {
  uint32_t y, m, d;
  char *end = nullptr;
  if (parse_u32(text, 10, &y, &end) != 0 || *end != '/' || y > 0xFFFF) return -1;
  if (parse_u32(end + 1, 10, &m, &end) != 0 || *end != '/' || m < 1 || m > 12) return -1;
  if (parse_u32(end + 1, 10, &d, &end) != 0 || *end != '\0' || d < 1 || d > 31) return -1;
  *out = date_word(y, m, d);
  return 0;
}

int simcam_parse_size(const char *text, uint32_t *out) {
  uint32_t v;
  char *end = nullptr;
  if (parse_u32(text, 10, &v, &end) != 0) return -1;
  uint64_t scale = 1;
  if (*end == 'K' || *end == 'k') scale = 1u << 10, end++;
  else if (*end == 'M' || *end == 'm') scale = 1u << 20, end++;
  // v * scale is computed in 64 bits, so "4096M" is refused rather than wrapping, while "64K"
  // gives 65536.
  if (*end != '\0' || v * scale > UINT32_MAX) return -1;
  *out = static_cast<uint32_t>(v * scale);
  return 0;
}

// Everything not set here starts as zero or empty: no NOR environment, no bad blocks, no chipinfo,
// no sensor text, no bootargs or bootcmd override, and no --force.
void simcam_default_options(simcam_options *o) {
  memset(o, 0, sizeof *o);
  o->page_size = 2048;
  o->oob_size = 64;
  o->erase_size = 128u << 10;
  o->bank = 1;
  for (int i = 0; i < SIMCAM_PART_COUNT; i++) o->parts[i].size = layout[i].size;
  o->eeprom = 1;
  str_copy(o->eeprom_code, sizeof o->eeprom_code, DEFAULT_EEPROM_CODE);
  str_copy(o->ai_type, sizeof o->ai_type, "4");
  o->fw_version = 0x2d070050;
  o->fw_date = date_word(2024, 1, 15);
  o->uboot_version = 0x2d070501;
  o->dev_mem = 1;
  o->phy_id = 0xFFFF;
  o->records = 1;
}

namespace {

// "--bad PART:B[,B...]" and "--size PART:BYTES".
int parse_part_arg(const char *opt, const char *arg, simcam_options *o, bool bad) {
  // The name before the colon must be at most 15 characters. What follows is a size or a
  // comma-separated block list, depending on bad.
  const char *colon = strchr(arg, ':');
  char name[16];
  if (colon == nullptr || static_cast<size_t>(colon - arg) >= sizeof name) {
    fail("%s wants PART:%s, not \"%s\"", opt, bad ? "B[,B...]" : "BYTES", arg);
    return -1;
  }
  snprintf(name, sizeof name, "%.*s", static_cast<int>(colon - arg), arg);
  const int idx = part_index(name);
  if (idx < 0) {
    fail("%s: unknown partition \"%s\"", opt, name);
    return -1;
  }
  simcam_part_opt &p = o->parts[idx];
  if (!bad) {
    if (simcam_parse_size(colon + 1, &p.size) != 0) {
      fail("%s: bad size \"%s\"", opt, colon + 1);
      return -1;
    }
    return 0;
  }
  const char *s = colon + 1;
  for (;;) {
    uint32_t block;
    char *end = nullptr;
    if (parse_u32(s, 10, &block, &end) != 0 || (*end != ',' && *end != '\0')) {
      fail("%s: bad block list \"%s\"", opt, colon + 1);
      return -1;
    }
    // A duplicate block is stored once, so "--bad ai:3,3" gives one entry. Repeated --bad options
    // for the same partition add to its list.
    if (!block_is_bad(p, block)) {
      if (p.bad_count == SIMCAM_MAX_BAD) {
        fail("%s: more than %d bad blocks in %s", opt, SIMCAM_MAX_BAD, name);
        return -1;
      }
      p.bad[p.bad_count++] = block;
    }
    // A trailing comma, as in "1,", hands empty text to parse_u32, which refuses it.
    if (*end == '\0') return 0;
    s = end + 1;
  }
}

int set_text(const char *opt, const char *arg, char *dst, size_t size) {
  // A result of size or more means the text was cut, so at most size - 1 characters are accepted.
  if (str_copy(dst, size, arg) >= size) {
    fail("%s: text longer than %zu characters", opt, size - 1);
    return -1;
  }
  return 0;
}

}  // namespace

// Value-less flags are matched from the table first; every other option takes the next argument.
// An unknown flag in the last position is therefore reported as an unknown option or missing
// value. Later options override earlier ones, except --bad, which accumulates.
int simcam_parse_create_args(int argc, char *const *argv, simcam_options *o) {
  for (int i = 0; i < argc; i++) {
    const char *opt = argv[i];
    // Options without a value.
    struct flag_row {
      const char *name;
      int *field;
      int value;
    };
    const flag_row flags[] = {
        {"--nor-env", &o->nor_env, 1},     {"--ai-update", &o->ai_update, 1},
        {"--ai-mount", &o->ai_mount, 1},   {"--no-dev-mem", &o->dev_mem, 0},
        {"--no-records", &o->records, 0},  {"--force", &o->force, 1},
    };
    bool matched = false;
    for (const flag_row &f : flags)
      if (strcmp(opt, f.name) == 0) {
        *f.field = f.value;
        matched = true;
      }
    if (matched) continue;
    if (i + 1 >= argc) {
      fail("unknown option or missing value: %s", opt);
      return -1;
    }
    const char *arg = argv[++i];
    int rc = 0;
    if (strcmp(opt, "--page") == 0) {
      // Each page choice sets the page, spare and erase size together; 4096-byte pages use 256 KiB
      // blocks.
      if (strcmp(arg, "2048/64") == 0) o->page_size = 2048, o->oob_size = 64, o->erase_size = 128u << 10;
      else if (strcmp(arg, "2048/128") == 0) o->page_size = 2048, o->oob_size = 128, o->erase_size = 128u << 10;
      else if (strcmp(arg, "4096/200") == 0) o->page_size = 4096, o->oob_size = 200, o->erase_size = 256u << 10;
      else rc = -1;
    } else if (strcmp(opt, "--bank") == 0) {
      rc = strcmp(arg, "1") == 0 ? (o->bank = 1, 0) : strcmp(arg, "2") == 0 ? (o->bank = 2, 0) : -1;
    } else if (strcmp(opt, "--bad") == 0 || strcmp(opt, "--size") == 0) {
      if (parse_part_arg(opt, arg, o, strcmp(opt, "--bad") == 0) != 0) return -1;
    } else if (strcmp(opt, "--chipinfo") == 0) {
      if (set_text(opt, arg, o->chipinfo, sizeof o->chipinfo) != 0) return -1;
    } else if (strcmp(opt, "--eeprom") == 0) {
      o->eeprom = strcmp(arg, "none") != 0;
      // "none" turns the EEPROM off. A longer code than 32 characters is refused before it is
      // copied.
      rc = o->eeprom && strlen(arg) > 32 ? -1 : 0;
      if (rc == 0 && o->eeprom) str_copy(o->eeprom_code, sizeof o->eeprom_code, arg);
    } else if (strcmp(opt, "--sensor") == 0) {
      if (set_text(opt, arg, o->sensor, sizeof o->sensor) != 0) return -1;
    } else if (strcmp(opt, "--ai-type") == 0) {
      if (strcmp(arg, "none") == 0) o->ai_type[0] = '\0';
      else if (set_text(opt, arg, o->ai_type, sizeof o->ai_type) != 0) return -1;
    } else if (strcmp(opt, "--fw-version") == 0) {
      rc = simcam_parse_version(arg, &o->fw_version);
    } else if (strcmp(opt, "--uboot-version") == 0) {
      rc = simcam_parse_version(arg, &o->uboot_version);
    } else if (strcmp(opt, "--fw-date") == 0) {
      rc = simcam_parse_date(arg, &o->fw_date);
    } else if (strcmp(opt, "--phy-id") == 0) {
      // The PHY identifier uses the version syntax, so both 0xFFFF and the dotted form are
      // accepted.
      rc = simcam_parse_version(arg, &o->phy_id);
    } else if (strcmp(opt, "--bootargs") == 0) {
      if (set_text(opt, arg, o->bootargs, sizeof o->bootargs) != 0) return -1;
    } else if (strcmp(opt, "--bootcmd") == 0) {
      if (set_text(opt, arg, o->bootcmd, sizeof o->bootcmd) != 0) return -1;
    } else {
      fail("unknown option: %s", opt);
      return -1;
    }
    if (rc != 0) {
      fail("%s: bad value \"%s\"", opt, arg);
      return -1;
    }
  }
  return 0;
}

// ---- create ------------------------------------------------------------------------------

int simcam_create(const char *dir, const simcam_options *o) {
  // Options are checked before anything is made, so a bad option leaves the directory untouched.
  if (dir == nullptr || *dir == '\0' || check_options(o) != 0) return -1;
  const int busy = dir_has_entries(dir);
  if (busy < 0) {
    fail("cannot read %s: %s", dir, strerror(errno));
    return -1;
  }
  if (busy && !o->force) {
    fail("%s is not empty (use --force to create over it)", dir);
    return -1;
  }
  // DIR and its parents.
  char made[PATH_SIZE];
  if (str_copy(made, sizeof made, dir) >= sizeof made) {
    fail("path too long: %s", dir);
    return -1;
  }
  // Makes DIR and each parent prefix. Scanning starts at the second character, so the leading
  // slash of an absolute path is not taken as a separator.
  for (char *p = made + 1;; p++) {
    const char c = *p;
    if (c != '/' && c != '\0') continue;
    *p = '\0';
    if (mkdir(made, 0755) != 0 && errno != EEXIST) {
      fail("mkdir %s: %s", made, strerror(errno));
      return -1;
    }
    *p = c;
    if (c == '\0') break;
  }
  const char *dirs[] = {"dev/shm", "proc/sys/vm", "sys/class/mtd", "sim", "tmp", "mnt/nand",
                        "mnt/nand2", "mnt/nand3", "mnt/nand4", "mnt/nand5", "opt/app/libs", "bin",
                        "usr/sbin"};
  for (const char *d : dirs)
    if (make_dirs(dir, d) != 0) return -1;

  char bootargs[512], bootcmd[512];
  // The default bootargs and bootcmd name the running bank's fs and ker partitions; simcam_boot
  // later reads the bank back from these digits.
  if (o->bootargs[0] != '\0') str_copy(bootargs, sizeof bootargs, o->bootargs);
  else
    snprintf(bootargs, sizeof bootargs,
             "mem=256M console=ttyAMA0,115200 ubi.mtd=fs%d root=ubi0:rootfs rw rootfstype=ubifs "
             "init=/linuxrc",
             o->bank);
  if (o->bootcmd[0] != '\0') str_copy(bootcmd, sizeof bootcmd, o->bootcmd);
  else snprintf(bootcmd, sizeof bootcmd, "nand read 0x42000000 ker%d 0x400000; bootm 0x42000000", o->bank);

  installed inst[3] = {};
  // The order matters. The partition files must exist before the payloads and the environment are
  // written into them. The payloads come before the environment because their sizes and CRCs
  // become the records. The chain stops at the first failing step and leaves what was already
  // made.
  if (write_partitions(dir, o) != 0 || write_sysfs(dir, o) != 0 || write_payloads(dir, o, inst) != 0 ||
      write_environment(dir, o, bootargs, bootcmd, inst, 3) != 0 || write_proc(dir, o, bootargs) != 0 ||
      write_devices(dir, o) != 0 || write_markers(dir, o) != 0 || write_programs(dir) != 0)
    return -1;
  return 0;
}

// ---- reading a camera back ----------------------------------------------------------------

namespace {

// The sim switched to one camera for an inspection, and back afterwards.
struct sim_session {
  // Holds the caller's UPFW_SIM_ROOT, whether it was set at all, and the earlier trace setting, so
  // that an inspection can put both back.
  char saved_root[PATH_SIZE];
  int had_root;
  int saved_trace;
};

// Puts UPFW_SIM_ROOT back as the caller had it and restarts the platform layer.
void restore_root(const sim_session *s) {
  // Restarting the platform layer after the variable changes makes it work from the restored root
  // again.
  if (s->had_root) setenv("UPFW_SIM_ROOT", s->saved_root, 1);
  else unsetenv("UPFW_SIM_ROOT");
  plat_init();
}

// Points UPFW_SIM_ROOT at dir and starts the sim as a companion. If the start fails, the old root
// is restored before returning.
int session_open(const char *dir, sim_session *s) {
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fail("%s is no sim camera directory", dir);
    return -1;
  }
  const char *old = getenv("UPFW_SIM_ROOT");
  s->had_root = old != nullptr;
  str_copy(s->saved_root, sizeof s->saved_root, old ? old : "");
  setenv("UPFW_SIM_ROOT", dir, 1);
  if (sim_init_companion() != 0 || !plat_sim_active()) {
    fail("cannot start the sim on %s", dir);
    restore_root(s);
    return -1;
  }
  // Inspection is no flash traffic of the camera.
  s->saved_trace = sim_trace_enable(0);
  return 0;
}

void session_close(const sim_session *s) {
  // Undoes session_open in reverse order: the trace setting first, then the root and the platform
  // layer.
  sim_trace_enable(s->saved_trace);
  restore_root(s);
}

// Reads the stored CRC field as a little-endian 32-bit value.
uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Loads the environment with the tool's store, as the boot loader does.
// Sets *defaulted when neither copy was valid and the built-in default
// environment is in use.
int load_env(int *defaulted) {
  // On success the environment stays open, and callers close it with hs_env_close. A CRC over the
  // loaded data that differs from the stored field counts as the default environment.
  if (hs_env_open() != 0) return -1;
  const uint32_t crc = crc32(0, env_store.data, env_data_size());
  *defaulted = crc != get_le32(env_store.crc_field);
  return 0;
}

const char *scheme_name(env_flag_scheme s) {
  // Any scheme other than the two named ones prints as "none".
  switch (s) {
    case ENV_SCHEME_BOOLEAN: return "boolean";
    case ENV_SCHEME_INCREMENTAL: return "incremental";
    default: return "none";
  }
}

}  // namespace

// Prints which device copy was loaded, its flag byte, its flag scheme and whether the default is
// in use, then the variables. stdout is flushed first so the summary comes before hs_printenv's
// output. The environment is closed only when it was loaded.
int simcam_print_env(const char *dir) {
  sim_session s;
  if (session_open(dir, &s) != 0) return -1;
  int defaulted = 0;
  int rc = load_env(&defaulted);
  if (rc != 0) {
    fprintf(stderr, "upfw-simcam: the boot loader finds no loadable environment\n");
  } else {
    printf("copy: %s\n", env_devices[env_store.current_copy].path);
    printf("flags: 0x%02x\n", *env_store.flags_field);
    printf("scheme: %s\n", scheme_name(env_store.scheme));
    printf("default environment: %s\n", defaulted ? "yes" : "no");
    fflush(stdout);
    rc = hs_printenv();
    hs_env_close();
  }
  session_close(&s);
  return rc;
}

// ---- boot --------------------------------------------------------------------------------

namespace {

// Room for eight ledger rows, plus a kernel slot and a file-system slot for each image.
constexpr int MAX_KNOWN = 8 + 2 * SIMCAM_MAX_IMAGES;

// A payload the boot check recognises.
struct known_payload {
  char part[32];     // exact partition ("ker1"), or "ker" / "fs" for an image slot of either bank
  // The version, size, date word and CRC that a partition's record and its flash contents must
  // both match.
  uint32_t ver, size, date, crc;
  char source[96];   // where it comes from, for the report
};

struct known_set {
  known_payload rows[MAX_KNOWN];
  int count;
};

void add_known(known_set *k, const char *part, uint32_t ver, uint32_t size, uint32_t date, uint32_t crc,
               const char *source) {
  // Rows beyond MAX_KNOWN are dropped without a message.
  if (k->count == MAX_KNOWN) return;
  known_payload &r = k->rows[k->count++];
  str_copy(r.part, sizeof r.part, part);
  r.ver = ver, r.size = size, r.date = date, r.crc = crc;
  str_copy(r.source, sizeof r.source, source);
}

// The camera's own payloads, from its ledger (missing ledger: none).
void read_ledger(const char *dir, known_set *k) {
  char path[PATH_SIZE];
  if (join(path, sizeof path, dir, "sim/payloads") != 0) return;
  FILE *f = fopen(path, "r");
  if (f == nullptr) return;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    char part[32];
    unsigned ver, size, date, crc;
    // Comment lines and lines that do not yield all five fields are skipped.
    if (line[0] != '#' && sscanf(line, "%31s %x %u %x %x", part, &ver, &size, &date, &crc) == 5)
      add_known(k, part, ver, size, date, crc, "the camera's installed payload");
  }
  fclose(f);
}

// The kernel and file-system slots of an update image.
int read_image(const char *path, known_set *k) {
  FILE *f = fopen(path, "rb");
  upfw_header h;
  // Only the header is read. A slot's payload is known by the version, size, date and CRC recorded
  // in the header.
  const bool ok = f != nullptr && fread(&h, sizeof h, 1, f) == 1;
  if (f != nullptr) fclose(f);
  if (!ok) {
    fail("cannot read the header of image %s", path);
    return -1;
  }
  const struct {
    int slot;
    const char *part;
  } slots[] = {{UPFW_KER, "ker"}, {UPFW_FS, "fs"}};
  for (const auto &s : slots) {
    const upfw_slot &sl = h.slots[s.slot];
    if (!slot_has_payload(sl)) continue;
    char source[96];
    snprintf(source, sizeof source, "%s of %s", s.part, path);
    add_known(k, s.part, sl.version, sl.size, sl.date, sl.crc32, source);
  }
  return 0;
}

// The bank digit that follows `key` in text, or -1.
int bank_after(const char *text, const char *key) {
  // Returns the digit right after the first occurrence of key that has one. "nand read 0x42000000
  // ker2 0x400000" with "ker" gives 2, and "ubi.mtd=fs1" with "=fs" gives 1. Only one digit is
  // read, so "ker12" gives 1.
  for (const char *p = strstr(text, key); p != nullptr; p = strstr(p + 1, key)) {
    const char c = p[strlen(key)];
    if (c >= '0' && c <= '9') return c - '0';
  }
  return -1;
}

// The device node of partition `name` from /proc/mtd (exact name).
int find_mtd_dev(const char *name, char *dev, size_t size) {
  FILE *f = plat_fopen("/proc/mtd", "r");
  if (f == nullptr) return -1;
  char line[256];
  int rc = -1;
  while (rc != 0 && fgets(line, sizeof line, f) != nullptr) {
    char mtd[32], quoted[64];
    unsigned psize, esize;
    char want[64];
    snprintf(want, sizeof want, "\"%s\"", name);
    // The quoted name is compared whole, so "ker1" does not match "ker10". The header line fails
    // the scan and is skipped.
    if (sscanf(line, "%31[^:]: %x %x %63s", mtd, &psize, &esize, quoted) == 4 && strcmp(quoted, want) == 0) {
      int n = snprintf(dev, size, "/dev/%s", mtd);
      rc = (n > 0 && static_cast<size_t>(n) < size) ? 0 : -1;
    }
  }
  fclose(f);
  return rc;
}

// CRC-32 of `size` bytes read back from the device as the NAND writer laid
// them: from the start, page by page, bad erase blocks skipped. 0, or -1
// with the reason in why.
int read_back_crc(const char *dev, uint32_t size, uint32_t *crc, char *why, size_t why_size) {
  const int fd = plat_open(dev, O_RDONLY);
  if (fd < 0) {
    snprintf(why, why_size, "cannot open %s: %s", dev, strerror(errno));
    return -1;
  }
  plat_mtd_info info = {};
  int rc = 0;
  uint8_t *page = nullptr;
  if (plat_mtd_getinfo(fd, &info) != 0 || info.writesize == 0 || info.erasesize == 0) {
    snprintf(why, why_size, "no geometry for %s", dev);
    rc = -1;
  } else if ((page = static_cast<uint8_t *>(malloc(info.writesize))) == nullptr) {
    snprintf(why, why_size, "no memory");
    rc = -1;
  }
  // Mirrors lay_payload on the read side. The CRC covers exactly size bytes, so the 0xFF tail of a
  // short last page is read but left out. The result then equals the CRC that write_payloads
  // computed over the payload.
  uint32_t offset = 0, done = 0, c = 0;
  int64_t examined = -1;
  while (rc == 0 && done < size) {
    if (offset >= info.size) {
      snprintf(why, why_size, "%s ends %u bytes short of the record's size", dev, size - done);
      rc = -1;
      break;
    }
    // examined makes each block's bad status be queried once, at the first page read from it.
    const int64_t block = offset / info.erasesize;
    if (block != examined) {
      examined = block;
      const int bad = plat_mtd_getbadblock(fd, block * info.erasesize);
      if (bad < 0) {
        snprintf(why, why_size, "bad-block query of %s failed", dev);
        rc = -1;
        break;
      }
      if (bad > 0) {
        offset = static_cast<uint32_t>((block + 1) * info.erasesize);
        continue;
      }
    }
    const uint32_t n = size - done < info.writesize ? size - done : info.writesize;
    if (plat_pread(fd, page, info.writesize, offset) != static_cast<ssize_t>(info.writesize)) {
      snprintf(why, why_size, "read of %s at 0x%08x failed", dev, offset);
      rc = -1;
      break;
    }
    c = crc32(c, page, n);
    done += n;
    offset += info.writesize;
  }
  free(page);
  plat_close(fd);
  *crc = c;
  return rc;
}

// Checks one partition of the bank against its record. true when it holds
// a known payload that matches the record.
bool check_part(const ptb *t, int idx, const char *kind, const known_set *k, int quiet) {
  const char *name = part_names[idx];
  const part_info &r = t->records[idx];
  // A record with an empty name and zero size, version and date counts as missing.
  if (r.name[0] == '\0' && r.size == 0 && r.ver == 0 && r.date == 0) {
    if (!quiet) printf("%s: no record: does not match\n", name);
    return false;
  }
  char dev[32], why[160];
  uint32_t crc = 0;
  int rc = find_mtd_dev(name, dev, sizeof dev);
  if (rc != 0) snprintf(why, sizeof why, "/proc/mtd lists no %s", name);
  else rc = read_back_crc(dev, r.size, &crc, why, sizeof why);
  const known_payload *hit = nullptr;
  // The known set is searched only when the flash was read. A row matches by exact partition or by
  // the bank-free kind, and its version, size, date and CRC must all agree.
  for (int i = 0; rc == 0 && hit == nullptr && i < k->count; i++) {
    const known_payload &p = k->rows[i];
    if ((strcmp(p.part, name) == 0 || strcmp(p.part, kind) == 0) && p.ver == r.ver && p.size == r.size &&
        p.date == r.date && p.crc == crc)
      hit = &p;
  }
  if (!quiet) {
    printf("%s: record ver 0x%08x size %u date 0x%08x", name, r.ver, r.size, r.date);
    if (rc != 0) printf(": %s: does not match\n", why);
    else if (hit != nullptr) printf(", flash crc 0x%08x: matches %s\n", crc, hit->source);
    else printf(", flash crc 0x%08x: does not match\n", crc);
  }
  return hit != nullptr;
}

}  // namespace

// Collects the known payloads from the ledger and the given images, loads the environment as the
// boot loader does, and reads the bank from bootcmd and bootargs. It then checks that bank's
// kernel and file system. Returns an error status for memory, session or image-header failures,
// and not bootable when there is no environment, no single bank or a partition mismatch.
simcam_boot_status simcam_boot(const char *dir, const char *const *images, int image_count, int quiet) {
  known_set *k = static_cast<known_set *>(calloc(1, sizeof(known_set)));
  ptb *t = static_cast<ptb *>(calloc(1, sizeof(ptb)));
  simcam_boot_status status = SIMCAM_BOOT_ERROR;
  sim_session s;
  int defaulted = 0;
  if (k == nullptr || t == nullptr) {
    fail("no memory");
  } else if (session_open(dir, &s) == 0) {
    read_ledger(dir, k);
    int ok = 1;
    for (int i = 0; i < image_count && ok; i++) ok = read_image(images[i], k) == 0;
    if (!ok) {
      status = SIMCAM_BOOT_ERROR;
    } else if (load_env(&defaulted) != 0) {
      if (!quiet) printf("boot: the boot loader finds no loadable environment\nnot bootable\n");
      status = SIMCAM_NOT_BOOTABLE;
    } else {
      // The part table is taken while the environment is open. The environment is closed right
      // after, since only t is used from here on.
      flprog_get_part_table(t);
      hs_env_close();
      const int ker = bank_after(t->bootcmd, "ker");
      const int fs = bank_after(t->bootargs, "=fs");
      char kt[16] = "none", ft[16] = "none";
      if (ker >= 0) snprintf(kt, sizeof kt, "ker%d", ker);
      if (fs >= 0) snprintf(ft, sizeof ft, "fs%d", fs);
      // A bootable bank needs bootcmd and bootargs to name the same bank, 1 or 2; ker2 with fs1 is
      // no single bank.
      const bool bank_ok = ker == fs && (ker == 1 || ker == 2);
      if (!quiet) {
        if (defaulted) printf("boot: both environment copies are invalid: default environment\n");
        if (bank_ok) printf("boot: bank %d (bootcmd %s, bootargs %s)\n", ker, kt, ft);
        else printf("boot: no single bank (bootcmd %s, bootargs %s)\n", kt, ft);
      }
      bool good = bank_ok;
      if (bank_ok) {
        // Both are checked so that the report names every fault.
        const bool ker_ok = check_part(t, PART_KER1 + ker - 1, "ker", k, quiet);
        const bool fs_ok = check_part(t, PART_FS1 + fs - 1, "fs", k, quiet);
        good = ker_ok && fs_ok;
      }
      if (!quiet) printf("%s\n", good ? "bootable" : "not bootable");
      status = good ? SIMCAM_BOOTABLE : SIMCAM_NOT_BOOTABLE;
    }
    session_close(&s);
  }
  // free on a null pointer does nothing, so this cleanup also covers a failed calloc.
  fflush(stdout);
  free(k);
  free(t);
  return status;
}
