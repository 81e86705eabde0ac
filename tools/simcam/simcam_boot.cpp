// The simulated boot: which bank the boot loader starts, and whether that
// bank's kernel and file system hold a known payload that matches their
// partition records, read back through the sim as the NAND writer laid it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/crc32.h"
#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "image/upfw_image.h"
#include "platform/platform.h"
#include "tools/simcam/simcam_internal.h"
#include "bank/boot_bank.h"
#include "tools/simcam/simcam_loader.h"

using namespace simcam;

namespace {

constexpr int MAX_KNOWN = 8 + 2 * SIMCAM_MAX_IMAGES;

// A payload the boot check recognises.
struct known_payload {
  char part[32];     // exact partition ("ker1"), or "ker" / "fs" for an image slot of either bank
  uint32_t ver, size, date, crc;
  char source[96];   // where it comes from, for the report
};

struct known_set {
  known_payload rows[MAX_KNOWN];
  int count;
};

void add_known(known_set *k, const char *part, uint32_t ver, uint32_t size, uint32_t date, uint32_t crc,
               const char *source) {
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
    if (line[0] != '#' && sscanf(line, "%31s %x %u %x %x", part, &ver, &size, &date, &crc) == 5)
      add_known(k, part, ver, size, date, crc, "the camera's installed payload");
  }
  fclose(f);
}

// The kernel and file-system slots of an update image.
// The path is the host's own, so it is opened directly, not through the
// sim, which would look for it inside the camera.
int read_image(const char *path, known_set *k) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  upfw_header h;
  const bool ok = fd >= 0 && image_read_header(fd, &h) == IMAGE_HEADER_OK;
  if (fd >= 0) close(fd);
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

// Whether the test marked bank `bank` as one that fails to start
// (DIR/sim/failing_banks: bank numbers separated by white space).
bool bank_marked_failing(const char *dir, int bank) {
  char path[PATH_SIZE];
  if (join(path, sizeof path, dir, "sim/failing_banks") != 0) return false;
  FILE *f = fopen(path, "r");
  if (f == nullptr) return false;
  int b = 0;
  bool marked = false;
  while (!marked && fscanf(f, "%d", &b) == 1) marked = b == bank;
  fclose(f);
  return marked;
}

// The kernel's command line of the started bank: the boot arguments used.
void set_proc_cmdline(const char *dir, const char *bootargs) {
  write_text(dir, "proc/cmdline", "%s\n", bootargs);
}

// The boot loader's lines of one power-on.
void print_loader(const loader_run &r) {
  if (r.defaulted) printf("boot: both environment copies are invalid: default environment\n");
  if (r.on_trial)
    printf("boot: bootcount %ld, bootlimit %ld%s%s\n", r.bootcount, r.bootlimit,
           r.save_failed ? " (not saved)" : "", r.alt ? ": past the limit, altbootcmd" : "");
  char kt[16] = "none", ft[16] = "none";
  if (r.ker_bank > 0) snprintf(kt, sizeof kt, "ker%d", r.ker_bank);
  if (r.fs_bank > 0) snprintf(ft, sizeof ft, "fs%d", r.fs_bank);
  if (r.started && r.ker_bank == r.fs_bank && r.ker_bank > 0)
    printf("boot: bank %d (bootcmd %s, bootargs %s)\n", r.ker_bank, kt, ft);
  else if (!r.started)
    printf("boot: the boot command starts no kernel\n");
  else
    printf("boot: no single bank (bootcmd %s, bootargs %s)\n", kt, ft);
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
  uint32_t offset = 0, done = 0, c = 0;
  int64_t examined = -1;
  while (rc == 0 && done < size) {
    if (offset >= info.size) {
      snprintf(why, why_size, "%s ends %u bytes short of the record's size", dev, size - done);
      rc = -1;
      break;
    }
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

simcam_boot_status simcam_boot(const char *dir, const char *const *images, int image_count, int quiet) {
  known_set *k = static_cast<known_set *>(calloc(1, sizeof(known_set)));
  loader_run *r = static_cast<loader_run *>(calloc(1, sizeof(loader_run)));
  simcam_boot_status status = SIMCAM_BOOT_ERROR;
  sim_session s;
  if (k == nullptr || r == nullptr) {
    fail("no memory");
  } else if (session_open(dir, &s) == 0) {
    read_ledger(dir, k);
    int ok = 1;
    for (int i = 0; i < image_count && ok; i++) ok = read_image(images[i], k) == 0;
    if (!ok) {
      status = SIMCAM_BOOT_ERROR;
    } else if (loader_power_on(r) != 0) {
      if (!quiet) printf("boot: the boot loader finds no loadable environment\nnot bootable\n");
      status = SIMCAM_NOT_BOOTABLE;
    } else {
      if (!quiet) print_loader(*r);
      const int bank = r->ker_bank;
      bool good = r->started && bank == r->fs_bank && (bank == 1 || bank == 2);
      if (r->started) set_proc_cmdline(dir, r->bootargs);
      if (good) {
        // Both are checked so that the report names every fault.
        const bool ker_ok = check_part(&r->table, PART_KER1 + bank - 1, "ker", k, quiet);
        const bool fs_ok = check_part(&r->table, PART_FS1 + bank - 1, "fs", k, quiet);
        good = ker_ok && fs_ok;
      }
      if (good && bank_marked_failing(dir, bank)) {
        if (!quiet) printf("bank %d is marked as failing to start (sim/failing_banks)\n", bank);
        good = false;
      }
      if (!quiet) printf("%s\n", good ? "bootable" : "not bootable");
      status = good ? SIMCAM_BOOTABLE : SIMCAM_NOT_BOOTABLE;
    }
    session_close(&s);
  }
  fflush(stdout);
  free(k);
  free(r);
  return status;
}
