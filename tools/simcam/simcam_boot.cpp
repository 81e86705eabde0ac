// The simulated boot: whether the boot loader partition holds a whole boot
// loader, which bank the boot loader starts, whether that bank's kernel and
// file system hold a known payload that matches their partition records
// (read back through the sim as the NAND writer laid it), and what the AI
// partition holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "image/upfw_image.h"
#include "platform/platform.h"
#include "tools/simcam/simcam_internal.h"
#include "bank/boot_bank.h"
#include "tools/simcam/simcam_loader.h"
#include "tools/simcam/simcam_readback.h"

using namespace simcam;

namespace {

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
      add_known(k, part, ver, size, date, crc, true,
                strcmp(part, "uboot") == 0 ? "the camera's installed boot loader" : "the camera's installed payload");
  }
  fclose(f);
}

// The boot-loader, kernel, file-system and AI slots of an update image.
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
    const char *part, *name;
  } slots[] = {{UPFW_KER, "ker", "ker"}, {UPFW_FS, "fs", "fs"}, {UPFW_BLD, "uboot", "bld"},
               {UPFW_BLD2, "uboot", "bld2"}, {UPFW_AI, "ai", "ai"}};
  for (const auto &s : slots) {
    const upfw_slot &sl = h.slots[s.slot];
    if (!slot_has_payload(sl)) continue;
    char source[96];
    snprintf(source, sizeof source, "%s of %s", s.name, path);
    add_known(k, s.part, sl.version, sl.size, sl.date, sl.crc32, false, source);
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
  if (r.error[0] != '\0') printf("boot: %s, nothing of it runs\n", r.error);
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

// The bank the boot loader starts and whether it comes up: the loader's,
// kernel's and file system's lines printed unless quiet. Returns the bank
// (1 or 2) when it comes up intact, 0 otherwise; *started the bank started.
int start_bank(const char *dir, const known_set *k, loader_run *r, int quiet, int *started) {
  *started = 0;
  if (loader_power_on(r) != 0) {
    if (!quiet) printf("boot: the boot loader finds no loadable environment\n");
    return 0;
  }
  if (!quiet) print_loader(*r);
  const int bank = r->ker_bank;
  bool good = r->started && bank == r->fs_bank && (bank == 1 || bank == 2);
  if (r->started) set_proc_cmdline(dir, r->bootargs);
  if (good) {
    *started = bank;
    // Both are checked so that the report names every fault.
    const bool ker_ok = check_part(&r->table, PART_KER1 + bank - 1, "ker", k, quiet);
    const bool fs_ok = check_part(&r->table, PART_FS1 + bank - 1, "fs", k, quiet);
    good = ker_ok && fs_ok;
  }
  if (good && bank_marked_failing(dir, bank)) {
    if (!quiet) printf("bank %d is marked as failing to start (sim/failing_banks)\n", bank);
    good = false;
  }
  return good ? bank : 0;
}

}  // namespace

simcam_boot_status simcam_boot_detail(const char *dir, const char *const *images, int image_count, int quiet,
                                      simcam_boot_report *report) {
  known_set *k = static_cast<known_set *>(calloc(1, sizeof(known_set)));
  loader_run *r = static_cast<loader_run *>(calloc(1, sizeof(loader_run)));
  simcam_boot_report rep = {SIMCAM_BOOT_ERROR, SIMCAM_LOADER_UNCHECKED, SIMCAM_AI_UNKNOWN, 0, false};
  sim_session s;
  if (k == nullptr || r == nullptr) {
    fail("no memory");
  } else if (session_open(dir, &s) == 0) {
    read_ledger(dir, k);
    int ok = 1;
    for (int i = 0; i < image_count && ok; i++) ok = read_image(images[i], k) == 0;
    if (ok) {
      // The boot loader is looked at first: without a whole one nothing
      // starts, the boot counter is not saved and no bank is started.
      char loader_line[320], ai_line[320];
      rep.loader = check_boot_loader(k, loader_line, sizeof loader_line);
      int up = 0;
      if (rep.loader != SIMCAM_LOADER_NONE) up = start_bank(dir, k, r, quiet, &rep.bank);
      rep.env_default = r->defaulted;
      rep.ai = check_ai(k, ai_line, sizeof ai_line);
      if (!quiet) printf("%s\n%s\n%s\n", loader_line, ai_line, up ? "bootable" : "not bootable");
      rep.status = up ? SIMCAM_BOOTABLE : SIMCAM_NOT_BOOTABLE;
    }
    session_close(&s);
  }
  fflush(stdout);
  free(k);
  free(r);
  if (report != nullptr) *report = rep;
  return rep.status;
}

simcam_boot_status simcam_boot(const char *dir, const char *const *images, int image_count, int quiet) {
  return simcam_boot_detail(dir, images, image_count, quiet, nullptr);
}
