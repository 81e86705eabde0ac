// Creating a sim camera: partitions, their kernel files, the boot
// environment, the installed payloads and their ledger, device files,
// markers and the programs of the camera, written with plain POSIX calls.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/crc32.h"
#include "common/folders.h"
#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "tools/simcam/simcam_internal.h"
#include "bank/boot_bank.h"

using namespace simcam;

namespace {

// Host tools the camera's scripts call; write_programs links each one under bin/ to its absolute
// path in the host PATH.
constexpr const char *HOST_PROGRAMS[] = {"sh", "cat", "grep", "rm", "chmod", "echo"};
constexpr const char *STANDIN_LINKS[] = {"usr/sbin/flash_erase", "bin/reboot", "bin/killall",
                                         "bin/ubidetach", "bin/lsof", "bin/sync"};
constexpr const char *STANDIN_NAME = "upfw-sim-standin";

// ---- the flash contents ---------------------------------------------------------------

// Deterministic payload bytes for one installed partition.
void fill_payload(uint8_t *buf, uint32_t size, const char *part, uint32_t ver, uint32_t date) {
  // Seeds the generator from the partition name's CRC, the version and the date, so the same row
  // always gives the same bytes and rows that differ in any of these give different bytes.
  uint32_t x = crc32(0, part, strlen(part)) ^ ver ^ (date << 1) ^ 0x9E3779B9u;
  // An xorshift state of zero stays zero under every shift-and-xor step, so the seed is forced
  // non-zero.
  if (x == 0) x = 1;
  for (uint32_t i = 0; i < size; i++) {
    // Xorshift steps 13, 17, 5; each output byte is the top 8 bits of the new state.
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
  uint32_t offset = 0, done = 0;
  // Block whose bad mark was checked last; -1 makes the first block get checked, and later pages
  // of the same good block skip the check.
  int64_t examined = -1;
  while (done < size) {
    // The data ran past the partition's end, so the good blocks cannot hold it.
    if (offset >= p.size) {
      fail("%s: %u payload bytes do not fit between the bad blocks", part, size);
      return -1;
    }
    // Example with erase size 0x20000 and page 2048: 0x30000 bytes with block 1 bad fill block 0
    // (64 pages), jump from 0x20000 to 0x40000, and put the last 0x10000 bytes at 0x40000.
    const uint32_t block = offset / erase_size;
    if (static_cast<int64_t>(block) != examined) {
      examined = block;
      if (block_is_bad(p, block)) {
        offset = (block + 1) * erase_size;
        continue;
      }
    }
    // The last page may be short; the bytes behind it keep the 0xFF that write_partitions laid
    // down, so that step must come first.
    const uint32_t n = size - done < page_size ? size - done : page_size;
    if (pwrite(fd, data + done, n, offset) != static_cast<ssize_t>(n)) {
      fail("%s: write: %s", part, strerror(errno));
      return -1;
    }
    done += n;
    // Advances a whole page even after a short write, keeping every write page-aligned.
    offset += page_size;
  }
  return 0;
}

// One laid-out payload: partition name, mtd index, version, byte size, date and the CRC of its
// bytes; it feeds both the sim/payloads ledger and the environment records.
struct installed {
  const char *part;
  int idx;
  uint32_t ver;
  uint32_t size;
  uint32_t date;
  uint32_t crc;
};

// Creates each dev/mtdN as erased flash: truncated, then filled with 0xFF up to the partition
// size, so nothing of an earlier camera survives; later writers open these files without O_CREAT.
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
    for (uint32_t done = 0; done < o->parts[i].size && rc == 0; done += sizeof ff) {
      // The last chunk is short, e.g. a 100000-byte partition gets 65536 then 34464 bytes.
      const size_t n = o->parts[i].size - done < sizeof ff ? o->parts[i].size - done : sizeof ff;
      if (write(fd, ff, n) != static_cast<ssize_t>(n)) rc = -1;
    }
    // The descriptor is closed even after a failed write; either failure is reported once.
    if (close(fd) != 0 || rc != 0) {
      fail("fill %s: %s", path, strerror(errno));
      return -1;
    }
  }
  return 0;
}

int write_sysfs(const char *dir, const simcam_options *o) {
  for (int i = 0; i < SIMCAM_PART_COUNT; i++) {
    char base[64], rel[96];
    snprintf(base, sizeof base, "sys/class/mtd/mtd%d", i);
    if (make_dirs(dir, base) != 0) return -1;
    // Only the two environment partitions can be NOR, and only with nor_env; NOR reports write
    // size 1 and no OOB.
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
    // Without bad blocks the list file is removed so one from an earlier camera cannot carry over.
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

int write_proc(const char *dir, const simcam_options *o, const char *bootargs) {
  char mtd[2048];
  size_t len = static_cast<size_t>(snprintf(mtd, sizeof mtd, "dev:    size   erasesize  name\n"));
  for (int i = 0; i < SIMCAM_PART_COUNT; i++)
    len += static_cast<size_t>(snprintf(mtd + len, sizeof mtd - len, "mtd%d: %08x %08x \"%s\"\n", i,
                                        o->parts[i].size, part_erase_size(o, i), part_names[i]));
  if (write_file(dir, "proc/mtd", mtd, len) != 0) return -1;
  // The same bootargs are stored in the environment, so the two agree.
  if (write_text(dir, "proc/cmdline", "%s\n", bootargs) != 0) return -1;
  if (write_text(dir, "proc/sys/vm/drop_caches", "0\n") != 0) return -1;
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
  // At most 12 of the 16 slots are used: 7 fixed variables, chipinfo, bootlimit and up to 3
  // records.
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
  // Left out when 0: an unset bootlimit reads as 0 at boot, which means no limit.
  if (o->bootlimit != 0) snprintf(vars[n++], sizeof vars[0], "bootlimit=%u", o->bootlimit);
  // With records on, each installed partition gets a variable named after it holding its formatted
  // version, size and date.
  for (int i = 0; o->records && i < inst_count; i++) {
    part_info r = {};
    str_copy(r.name, sizeof r.name, inst[i].part);
    r.ver = inst[i].ver;
    r.size = inst[i].size;
    r.date = inst[i].date;
    char text[160];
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
  // Both copies carry the same variables and differ only in the flag byte; copy 0 goes to
  // IDX_ENV1, the copy made to load.
  for (int copy = 0; copy < 2 && rc == 0; copy++) {
    const uint8_t flags = o->nor_env ? (copy == 0 ? ENV_FLAG_ACTIVE : ENV_FLAG_OBSOLETE)
                                     : static_cast<uint8_t>(copy == 0 ? 2 : 1);
    rc = env_build_image(image, ENV_IMAGE_SIZE, flags, entries, n);
    if (rc != 0) {
      fail("the environment variables do not fit");
      break;
    }
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%s/dev/mtd%d", dir, copy == 0 ? IDX_ENV1 : IDX_ENV2);
    // Opened without O_CREAT, so write_partitions must have made the file; only the image's bytes
    // at the start are overwritten, the rest stays 0xFF.
    const int fd = open(path, O_WRONLY);
    rc = fd < 0 ? -1 : 0;
    if (rc == 0 && pwrite(fd, image, ENV_IMAGE_SIZE, 0) != static_cast<ssize_t>(ENV_IMAGE_SIZE)) rc = -1;
    if (fd >= 0 && close(fd) != 0) rc = -1;
    if (rc != 0) fail("write the environment into %s: %s", path, strerror(errno));
  }
  free(image);
  return rc;
}

// Writes the installed payloads and the ledger sim/payloads of them.
int write_payloads(const char *dir, const simcam_options *o, installed *inst) {
  // Bank 1 or 2 becomes offset 0 or 1 from the bank-1 kernel and filesystem indexes.
  const int bank_off = o->bank - 1;
  installed rows[3] = {
      {"uboot", IDX_UBOOT, o->uboot_version, UBOOT_PAYLOAD, o->fw_date, 0},
      {part_names[IDX_KER1 + bank_off], IDX_KER1 + bank_off, o->fw_version, KERNEL_PAYLOAD, o->fw_date, 0},
      {part_names[IDX_FS1 + bank_off], IDX_FS1 + bank_off, o->fw_version, FS_PAYLOAD, o->fw_date, 0},
  };
  // One buffer serves all three payloads, so UBOOT_PAYLOAD must be at least KERNEL_PAYLOAD and
  // FS_PAYLOAD.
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
    // The CRC covers the payload bytes themselves, not the laid-out partition with its skipped
    // blocks and 0xFF fill.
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
    len += static_cast<size_t>(snprintf(ledger + len, sizeof ledger - len, "%s 0x%08x %u 0x%08x 0x%08x\n",
                                        r.part, r.ver, r.size, r.date, r.crc));
    // Copied out for write_environment, which therefore must run after this function.
    inst[i] = r;
  }
  free(buf);
  // The ledger file is written only when all three payloads were laid out.
  if (rc != 0) return -1;
  return write_file(dir, "sim/payloads", ledger, len);
}

int write_devices(const char *dir, const simcam_options *o) {
  if (o->eeprom) {
    uint8_t rom[256];
    memset(rom, 0xFF, sizeof rom);
    // EEPROM image: 32 zero bytes with the code copied into their start, the other 224 bytes 0xFF.
    memset(rom, 0, 32);
    memcpy(rom, o->eeprom_code, str_len_bounded(o->eeprom_code, 32));
    if (write_file(dir, "dev/i2c-2", rom, sizeof rom) != 0) return -1;
  } else if (remove_file(dir, "dev/i2c-2") != 0) {
    return -1;
  }
  // Both branches return 0 on success, so any non-zero result means failure.
  if (o->dev_mem ? write_file(dir, "dev/mem", "", 0) : remove_file(dir, "dev/mem")) return -1;
  return write_text(dir, "sim/mdio", "ready=1\nfinish=1\nvalue=0x%X\n", o->phy_id);
}

int write_markers(const char *dir, const simcam_options *o) {
  // Each marker is written or removed according to its option, so none outlives the camera it
  // belonged to.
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
  // Starts an empty trace log for the new camera.
  return write_file(dir, "sim/trace.log", "", 0);
}

// Directory of the running executable: the stand-in program lies beside it.
int exe_dir(char *out, size_t size) {
  // readlink does not terminate the text; size - 1 leaves room for the '\0'.
  const ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0) {
    fail("cannot find my own executable: %s", strerror(errno));
    return -1;
  }
  out[n] = '\0';
  // Cutting at the last '/' leaves the executable's directory.
  char *slash = strrchr(out, '/');
  if (slash == nullptr) return -1;
  *slash = '\0';
  return 0;
}

// Full path of a host program found through the host PATH.
int find_host_program(const char *name, char *out, size_t size) {
  const char *path = getenv("PATH");
  // With no PATH at all the usual two system folders are searched.
  if (path == nullptr || *path == '\0') path = "/usr/bin:/bin";
  while (*path != '\0') {
    const char *colon = strchr(path, ':');
    const size_t len = colon ? static_cast<size_t>(colon - path) : strlen(path);
    const int n = snprintf(out, size, "%.*s/%s", static_cast<int>(len), path, name);
    // Empty and relative PATH entries and truncated paths are skipped; the first executable match
    // wins.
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

}  // namespace

// Checks options, refuses a non-empty DIR unless forced, creates the folder tree and default boot
// commands, then runs the writers in order.
int simcam_create(const char *dir, const simcam_options *o) {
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
  char failed[PATH_SIZE];
  // Checked before make_folders, whose failed-path buffer is PATH_SIZE bytes.
  if (strlen(dir) >= PATH_SIZE) {
    fail("path too long: %s", dir);
    return -1;
  }
  if (make_folders(dir, failed, sizeof failed) != 0) {
    fail("mkdir %s: %s", failed, strerror(errno));
    return -1;
  }
  const char *dirs[] = {"dev/shm", "proc/sys/vm", "sys/class/mtd", "sim", "tmp", "mnt/nand",
                        "mnt/nand2", "mnt/nand3", "mnt/nand4", "mnt/nand5", "opt/app/libs", "bin",
                        "usr/sbin"};
  for (const char *d : dirs)
    if (make_dirs(dir, d) != 0) return -1;

  char bootargs[512], bootcmd[512];
  if (o->bootargs[0] != '\0') str_copy(bootargs, sizeof bootargs, o->bootargs);
  else default_bootargs_for_bank(o->bank, bootargs, sizeof bootargs);
  if (o->bootcmd[0] != '\0') str_copy(bootcmd, sizeof bootcmd, o->bootcmd);
  else snprintf(bootcmd, sizeof bootcmd, "nand read 0x42000000 ker%d 0x400000; bootm 0x42000000", o->bank);

  installed inst[3] = {};
  // Order matters: partitions before payloads and environment (no O_CREAT, 0xFF fill), payloads
  // before environment (records use inst); the first failure stops creation and leaves what was
  // already written.
  if (write_partitions(dir, o) != 0 || write_sysfs(dir, o) != 0 || write_payloads(dir, o, inst) != 0 ||
      write_environment(dir, o, bootargs, bootcmd, inst, 3) != 0 || write_proc(dir, o, bootargs) != 0 ||
      write_devices(dir, o) != 0 || write_markers(dir, o) != 0 || write_keys(dir, o) != 0 || write_programs(dir) != 0)
    return -1;
  return 0;
}

