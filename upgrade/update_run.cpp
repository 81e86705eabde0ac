// The update run: verifies the image, works out the running bank, writes and
// checks every selected payload in the other bank (and the shared boot
// loader and AI partitions), and switches the boot settings last.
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
#include "common/fwwords.h"
#include "common/fwtypes.h"
#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "image/upfw_image.h"
#include "platform/platform.h"
#include "upgrade/nand_writer.h"
#include "upgrade/payload_digest.h"
#include "upgrade/result_codes.h"
#include "upgrade/run_stop.h"
#include "upgrade/sysprep.h"
#include "upgrade/update_guards.h"

namespace {

// The run's own step (defined below; prepare_banks and choose_targets are
// in update_run.h).
int install_slot(const char *image_path, int slot, const upfw_slot &s, upfw_target *t,
                 part_info records[PART_COUNT], const nand_progress *progress);
// Their helpers.
bool boot_setting_fits(const char *name, size_t field);
void aim(run_targets *r, int slot, const char *part, const mtd_entry &entry);
uint64_t read_ai_type(void);
void print_target(const upfw_target &t, int slot);

}  // namespace

int UPFW_run_update(const char *image_path, const nand_progress *progress) {
  const int cur = get_current_fs();
  settle_fallback_before_update(cur);
  // Printed as a line: the banner's own line end and one more.
  printf("\n\nstart UPFW_run_update\n\n");
  printf("Verify image %s \n", image_path ? image_path : "(null)");
  if (check_img_crc(image_path) != 0) {
    fprintf(stderr, "Verify update firmware faild!\n");
    return RUN_NOT_VERIFIED;
  }
  upfw_header header;
  if (image_get_header_info(image_path, &header) != 0) {
    fprintf(stderr, "image_get_header_info faild!\n");
    return RUN_NO_HEADER;
  }
  if (!signed_header_unchanged(header)) return RUN_NOT_SIGNED;

  ptb table;
  mtd_entry map[PART_COUNT];
  int r = prepare_banks(cur, &table, map);
  if (r != RUN_OK) return r;
  run_targets targets;
  r = choose_targets(header, table, map, cur, &targets);
  if (r != RUN_OK) return r;
  int slot_failed = 0;
  r = fit_selected_targets(targets.target, targets.selected, header.slots, &slot_failed);
  if (r == NAND_OK) r = payloads_inside_image(image_path, targets.selected, header.slots, &slot_failed, true);
  if (r != NAND_OK) return r | RUN_WRITE_FAILED | slot_bit(slot_failed);

  umount_ai_parts();

  for (int slot = UPFW_BLD; slot < UPFW_SLOT_COUNT; slot++) {
    if (!targets.selected[slot]) continue;
    if ((r = run_stop_point(cur, false, RUN_OK)) != RUN_OK) return r;
    const bool banked = run_part_is_banked(targets.target[slot].part, sizeof(targets.target[slot].part));
    {
      // An in-place partition is written, read back and recorded whole.
      plat_stop_guard hold(!banked);
      r = install_slot(image_path, slot, header.slots[slot], &targets.target[slot], table.records, progress);
    }
    if (r != NAND_OK) return banked ? run_stop_point(cur, false, r) : r;
  }

  if ((r = run_stop_point(cur, false, RUN_OK)) != RUN_OK) return r;
  if (set_boot_args(&table) < 0) {
    fprintf(stderr, "set boot args  faild!\n");
    return RUN_BOOT_ARGS_NOT_SET;
  }
  if ((r = run_stop_point(cur == 1 ? 2 : 1, true, RUN_OK)) != RUN_OK) return r;
  printf("\n\n end UPFW_run_update \n\n");
  return RUN_OK;
}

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

namespace {

// Installs one slot: erases its partition and writes the payload, reads it
// back against the slot's CRC-32, and stores the partition's new record.
// 0, or the writer's code | RUN_WRITE_FAILED, or the check's or the record
// store's code, each | the slot's bit.
int install_slot(const char *image_path, int slot, const upfw_slot &s, upfw_target *t,
                 part_info records[PART_COUNT], const nand_progress *progress) {
  fill_target(s, t);
  print_target(*t, slot);
  clean_memory();
  int r = write_slot_payload(image_path, slot, t, progress);
  if (r != NAND_OK) return r | RUN_WRITE_FAILED | slot_bit(slot);
  clean_memory();
  r = nand_flash_check_crc(t, s.crc32, progress);
  if (r == NAND_OK) r = store_part_record(t, records);
  return r == NAND_OK ? NAND_OK : r | slot_bit(slot);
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

}  // namespace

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
