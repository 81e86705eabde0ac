// The steps of the update run that work out where each payload goes: the
// boot settings pointed at the other bank, the slots chosen with their
// partitions, and the partition record stored after a good read-back. The
// run itself (install/) builds its plan with them and applies it.
//
// The console texts that name functions ("start UPFW_run_update",
// "image_get_header_info faild!", "flprog_get_part_table faild!", ...) stay
// as they are: camera logs and scripts look for them.
#include "upgrade/update_run.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "bank/boot_bank.h"
#include "bank/boot_count.h"
#include "common/fwwords.h"
#include "common/fwtypes.h"
#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "image/upfw_image.h"
#include "platform/platform.h"
#include "upgrade/nand_writer.h"
#include "common/result_codes.h"
#include "upgrade/sysprep.h"

namespace {

// Helpers of the steps (defined below).
bool boot_setting_fits(const char *name, size_t field);
void aim(run_targets *r, int slot, const char *part, const mtd_entry &entry);
uint64_t read_ai_type(void);

}  // namespace

int prepare_banks(int cur, ptb *table, mtd_entry map[PART_COUNT], const ptb *settled) {
  printf("Get old ptb information!\n");
  if (settled != nullptr) {
    *table = *settled;  // settings that came from their fields: they fit them
  } else if (flprog_get_part_table(table) < 0) {
    fprintf(stderr, "flprog_get_part_table faild!\n");
    return RUN_BAD_BOOT_SETTINGS;
  }
  if (settled == nullptr && (!boot_setting_fits("bootargs", sizeof(table->bootargs)) ||
                             !boot_setting_fits("bootcmd", sizeof(table->bootcmd))))
    return RUN_BAD_BOOT_SETTINGS;
  // With boot counting the switch at the end also writes the fallback
  // command: boot arguments it cannot carry are refused before any erase.
  if (boot_count_switch_check(settled != nullptr) != 0) return RUN_BAD_BOOT_SETTINGS;
  printf("Get mtd device information!\n");
  if (get_mtd_info(map) != 0) {
    fprintf(stderr, "get_mtd_info faild!\n");
    return RUN_BAD_BOOT_SETTINGS;
  }
  int r = switch_boot_bank(table, cur);
  if (r != RUN_OK) return r;
  cut_static_ip(table->bootargs);
  return RUN_OK;
}

namespace {

// A boot setting longer than its field would be written back cut short and
// leave a camera that cannot boot: such an environment is refused.
bool boot_setting_fits(const char *name, size_t field) {
  const char *value = hs_getenv(name);
  if (value && strlen(value) >= field) {
    fprintf(stderr, "%s is too long!\n", name);
    return false;
  }
  return true;
}

}  // namespace

int switch_boot_bank(ptb *t, int cur) {
  const bool known = cur == 1 || cur == 2;
  const bank_edit e = boot_bank_edit(t, {cur == 1 ? 2 : 1, known ? cur : -1, false});
  if (e.fs == BANK_MARK_MISSING) {
    fprintf(stderr, "cmdline: %s \n", t->bootargs);
    fprintf(stderr, "bootargs not find fs, maybe NFS!\n");
    return RUN_BAD_BOOT_SETTINGS;
  }
  if (e.fs != BANK_MARK_SET) {
    fprintf(stderr, "unknow fs partition or current fs mismatch bootargs fs!\n");
    return RUN_FILESYS_FAILED;
  }
  printf("  current is fs%d \n", cur);
  if (e.ker == BANK_MARK_MISSING) {
    fprintf(stderr, " bootcmd is null!\n");
    return RUN_BAD_BOOT_SETTINGS;
  }
  // A bootcmd that ends in "ker" gets the digit appended; at the field's end
  // there is no room for it and the kernel bank cannot be named.
  if (e.ker != BANK_MARK_SET) {
    fprintf(stderr, "  unknow bootcmd or current ker mismatch bootargs ker!\n");
    return RUN_KERNEL_FAILED;
  }
  printf("  current is ker%d \n", cur);
  return RUN_OK;
}

void cut_static_ip(char *bootargs) {
  char *ip = strstr(bootargs, " ip=");
  if (!ip) {
    printf("bootcmd do not have ip\n");
    return;
  }
  printf("bootargs have ip\n");
  char *blank = strchr(ip + 1, ' ');
  if (!blank) {
    printf("bootargs do not have blank\n");
    return;
  }
  memmove(ip, blank, strlen(blank) + 1);
}

// Chooses the slots to write and their partitions: the boot loader built
// for this camera's memory when not older, the image's file system and
// kernel into the bank other than `cur`, and the AI partition when asked
// for or when the AI type changes.
int choose_targets(const upfw_header &header, const ptb &table, const mtd_entry map[PART_COUNT], int cur,
                   run_targets *r) {
  memset(r, 0, sizeof(*r));
  const upfw_slot *slots = header.slots;
  const part_info &uboot = table.records[PART_UBOOT];
  printf("1111start to check UPFW_BLD===(%d, %d, %d, %d)\n", (int)slots[UPFW_BLD].size,
         (int)slots[UPFW_BLD].offset, ver_variant(slots[UPFW_BLD].version), ver_variant(uboot.ver));

  // Boot loaders: only the build for this camera's memory, never an older one.
  static const int boot_loader_slots[] = {UPFW_BLD, UPFW_BLD2};
  for (int slot : boot_loader_slots) {
    const upfw_slot &s = slots[slot];
    if (slot_has_payload(s) && ver_variant(s.version) == ver_variant(uboot.ver) && s.version >= uboot.ver)
      aim(r, slot, uboot.name, map[PART_UBOOT]);
  }

  if (!slot_has_payload(slots[UPFW_FS])) {
    fprintf(stderr, "No filesys image!\n");
    return RUN_FILESYS_FAILED;
  }
  const int fs = cur == 1 ? PART_FS2 : PART_FS1;
  aim(r, UPFW_FS, part_names[fs], map[fs]);

  if (!slot_has_payload(slots[UPFW_KER])) {
    fprintf(stderr, "No filesys image!\n");
    return RUN_KERNEL_FAILED;
  }
  const int ker = cur == 1 ? PART_KER2 : PART_KER1;
  aim(r, UPFW_KER, part_names[ker], map[ker]);

  const uint64_t ai_val = read_ai_type();
  const uint64_t ai_upfw_val = header.ai_upfw_val;
  printf("ai_val=%llx, *ai_upfw_val=%llx, xor=%llx\n", (unsigned long long)ai_val,
         (unsigned long long)ai_upfw_val, (unsigned long long)(ai_val ^ ai_upfw_val));
  const upfw_slot &ai = slots[UPFW_AI];
  if (plat_access("/tmp/ai_update", F_OK) == 0 || ai_val != ai_upfw_val || (slot_has_payload(ai) && ai.crc32 != 0))
    aim(r, UPFW_AI, part_names[PART_AI], map[PART_AI]);
  return RUN_OK;
}

namespace {

void aim(run_targets *r, int slot, const char *part, const mtd_entry &entry) {
  r->selected[slot] = true;
  str_copy(r->target[slot].part, sizeof(r->target[slot].part), part);
  str_copy(r->target[slot].dev, sizeof(r->target[slot].dev), entry.dev);
}

uint64_t read_ai_type(void) {
  char text[33];
  memset(text, 0, sizeof(text));
  // Opened without waiting: a FIFO in the marker's place reads as empty
  // instead of holding the update for ever.
  int fd = plat_open("/tmp/ai_type", O_RDONLY | O_NONBLOCK);
  if (fd >= 0) {
    if (plat_read(fd, text, 32) < 0) text[0] = '\0';
    plat_close(fd);
  }
  return ai_type_value(text);
}

}  // namespace

uint64_t ai_type_value(const char *text) {
  errno = 0;
  long t = strtol(text, nullptr, 10);
  if (errno != 0 || t < 0 || t > 63) return 0;
  return (uint64_t)1 << t;
}

void print_target(const upfw_target &t, int slot) {
  printf("Update %s partition:[%d]\n", t.part, slot);
  printf("dev \t    = %s\n", t.dev);
  printf("offset   = 0x%08X\n", t.offset);
  printf("size\t    = 0x%08X (%d K)\n", t.size, (int)(t.size / 1024));
  printf("addr\t    = 0x%08X\n", t.addr);
  printf("flag\t    = 0x%08X\n", t.flag);
  char date[DATE_TEXT_SIZE], version[VER_TEXT_SIZE];
  printf("date\t    = %s\n\n", date_format(t.date, date, sizeof date));
  printf("version = %s\n\n", ver_format(t.version, version, sizeof version));
}


void fill_target(const upfw_slot &s, upfw_target *t) {
  t->offset = s.offset;
  t->size = s.size;
  t->flag = s.flag;
  t->addr = s.addr;
  t->version = s.version;
  t->date = s.date;
  t->pad = 1;
}

int slot_bit(int slot) {
  switch (slot) {
    case UPFW_BLD:
    case UPFW_BLD2: return RUN_SLOT_BOOT_LOADER;
    case UPFW_KER: return RUN_SLOT_KERNEL;
    case UPFW_FS: return RUN_SLOT_FILESYS;
    case UPFW_AI: return RUN_SLOT_AI;
    default: return 0;
  }
}

int store_part_record(const upfw_target *target, part_info records[PART_COUNT]) {
  const int index = part_index_of(target->part, sizeof(target->part));
  if (index < 0) {
    fprintf(stderr, "Not valid image, has write img,but no update env!\n");
    return NAND_UNKNOWN_PART;
  }
  part_info *rec = &records[index];
  rec->size = target->size;
  rec->ver = target->version;
  rec->date = target->date;
  // The record goes back under the partition's own name: one written for
  // the first time has no name yet, and one whose text names another
  // partition would otherwise overwrite that partition's record.
  str_copy(rec->name, sizeof(rec->name), part_names[index]);
  if (part_info_store(rec) < 0) {
    fprintf(stderr, "set firmware info  faild!\n");
    return NAND_RECORD_NOT_STORED;
  }
  return NAND_OK;
}
