// Partition names and records, the partition table read from the
// environment, the write-back of the boot settings and the MTD device map.
#include "bank/part_table.h"

#include <cstdio>
#include <cstring>

#include "bank/boot_bank.h"
#include "bank/boot_count.h"
#include "bank/security_floor.h"
#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "platform/platform.h"

const char *const part_names[PART_COUNT + 1] = {
    "uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2", "cfg", "oem", "rsd", "ai", "all",
};

int part_index_of(const char *name, size_t size) {
  for (int i = 0; i < PART_COUNT; i++)
    if (strncmp(name, part_names[i], size) == 0) return i;
  return -1;
}

void part_info_parse(const char *text, part_info *r) {
  memset(r, 0, sizeof(*r));
  // The name ends at the first white space; a longer name than the field
  // stops the scan there and leaves the later fields zero.
  sscanf(text, "name:%31s\tver:0x%8x\tsize:%u\tdate:0x%8x ", r->name, &r->ver, &r->size, &r->date);
}

void part_info_format(const part_info *r, char *buf, unsigned size) {
  if (size == 0) return;
  snprintf(buf, size, "name:%.*s\tver:0x%08x\tsize:%u\tdate:0x%08x ",
           (int)str_len_bounded(r->name, sizeof(r->name)), r->name, r->ver, r->size, r->date);
}

int flprog_get_part_table(ptb *t) {
  memset(t, 0, sizeof(*t));
  // Without a loaded environment there is no table: all-zero records would
  // pass for a camera that has none installed.
  if (hs_env_defaulted() < 0) return -1;
  for (int i = 0; i < PART_COUNT; i++) {
    const char *value = hs_getenv(part_names[i]);
    if (value) part_info_parse(value, &t->records[i]);
  }
  const char *value = hs_getenv("bootargs");
  if (value) str_copy(t->bootargs, sizeof(t->bootargs), value);
  value = hs_getenv("bootcmd");
  if (value) str_copy(t->bootcmd, sizeof(t->bootcmd), value);
  return 0;
}

int part_info_store(part_info *r) {
  char text[128];
  part_info_format(r, text, sizeof(text));
  char name[sizeof(r->name) + 1];
  snprintf(name, sizeof(name), "%.*s", (int)str_len_bounded(r->name, sizeof(r->name)), r->name);
  return hs_setenv(name, text);
}

int set_boot_args(ptb *t, uint32_t security_version) {
  t->bootargs[sizeof(t->bootargs) - 1] = '\0';
  t->bootcmd[sizeof(t->bootcmd) - 1] = '\0';
  const bool args = t->bootargs[0] != '\0';
  const bool cmd = t->bootcmd[0] != '\0';
  // Both settings in one write-back: a power cut leaves either the old bank
  // or the new one, never bootargs of one bank with bootcmd of the other.
  // With boot counting the same write-back arms the return to the bank
  // switched away from.
  boot_count_state counting;
  if (args && cmd && boot_count_read(&counting)) return boot_count_switch(t, security_version);
  // A bank marked incomplete by a failed update is unmarked in the same
  // write-back that switches to it (only the run switches to such a bank).
  // Without boot counting the switch confirms the bank: the security floor
  // rises in the same write-back.
  const char *names[] = {"bootargs", "bootcmd", bank_incomplete_var};
  const char *values[] = {t->bootargs, t->bootcmd, nullptr};
  char marks[8];
  if (args && cmd) {
    const bool unmark = bank_unmarked_value(bank_named(t->bootargs, "=fs"), marks, sizeof marks, &values[2]);
    return security_floor_write_back(FLOOR_SWITCH, security_version, names, values, unmark ? 3 : 2);
  }
  if (args) return hs_setenv("bootargs", t->bootargs);
  if (cmd) return hs_setenv("bootcmd", t->bootcmd);
  return 0;
}

namespace {

// Whether the line ends in the partition's quoted name, as the kernel lists
// it last on the line: a blank, "name" and the line end. Another partition
// whose name merely holds this one ("uboot_ker2" for "ker2") is no match.
bool line_names_partition(const char *line, const char *name) {
  size_t len = strlen(line);
  if (len > 0 && line[len - 1] == '\n') len--;
  const size_t n = strlen(name);
  if (n == 0 || len < n + 3) return false;
  const char *q = line + len - n - 2;
  return q[-1] == ' ' && q[0] == '"' && memcmp(q + 1, name, n) == 0 && q[n + 1] == '"';
}

}  // namespace

bool mtd_line_device(const char *line, const char *name, char *mtd, size_t size) {
  if (size == 0 || !line_names_partition(line, name)) return false;
  size_t n = strcspn(line, ":\n");
  if (n >= size) n = size - 1;
  memcpy(mtd, line, n);
  mtd[n] = '\0';
  return true;
}

int get_mtd_info(mtd_entry map[PART_COUNT]) {
  memset(map, 0, sizeof(mtd_entry) * PART_COUNT);
  char proc_mtd[512];
  plat_shell_path("/proc/mtd", proc_mtd, sizeof(proc_mtd));
  for (int i = 0; i < PART_COUNT; i++) {
    str_copy(map[i].name, sizeof(map[i].name), part_names[i]);
    char cmd[640];
    snprintf(cmd, sizeof(cmd), "cat %s | grep %s \n", proc_mtd, part_names[i]);
    FILE *out = plat_popen_read(cmd);
    if (!out) {
      perror("popen /proc/mtd");
      return -1;
    }
    char line[1024];
    char mtd[32] = "";
    bool found = false;
    while (fgets(line, sizeof(line), out)) {
      if (!found) found = mtd_line_device(line, part_names[i], mtd, sizeof(mtd));
    }
    plat_pclose(out);
    snprintf(map[i].dev, sizeof(map[i].dev), "/dev/%.26s", mtd);
  }
  return 0;
}
