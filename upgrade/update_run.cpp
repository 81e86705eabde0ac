// The update run: verifies the image, works out the running bank, writes and
// checks every selected payload in the other bank (and the shared boot
// loader and AI partitions), and switches the boot settings last.
#include "upgrade/update_run.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/fwtypes.h"
#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "image/upfw_image.h"
#include "platform/platform.h"
#include "upgrade/nand_writer.h"
#include "upgrade/sysprep.h"

int switch_boot_bank(ptb *t, int cur) {
  char *fs = strstr(t->bootargs, "=fs");
  if (!fs) {
    fprintf(stderr, "cmdline: %s \n", t->bootargs);
    fprintf(stderr, "bootargs not find fs, maybe NFS!\n");
    return -4;
  }
  char *d = fs + 3;
  if (cur == 2 && *d == '2') {
    *d = '1';
    printf("  current is fs2 \n");
  } else if (cur == 1 && *d == '1') {
    *d = '2';
    printf("  current is fs1 \n");
  } else {
    fprintf(stderr, "unknow fs partition or current fs mismatch bootargs fs!\n");
    return -10;
  }

  char *ker = strstr(t->bootcmd, "ker");
  if (!ker) {
    fprintf(stderr, " bootcmd is null!\n");
    return -4;
  }
  char *k = ker + 3;
  // A bootcmd that ends in "ker" gets the digit appended; at the field's end
  // there is no room for it and the kernel bank cannot be named.
  const bool room = (size_t)(k - t->bootcmd) < sizeof(t->bootcmd) - 1;
  if (cur == 2 && room) {
    *k = '1';
    printf("  current is ker2 \n");
  } else if (cur == 1 && room) {
    *k = '2';
    printf("  current is ker1 \n");
  } else {
    fprintf(stderr, "  unknow bootcmd or current ker mismatch bootargs ker!\n");
    return -9;
  }
  return 0;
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

uint64_t ai_type_value(const char *text) {
  errno = 0;
  long t = strtol(text, nullptr, 10);
  if (errno != 0 || t < 0 || t > 63) return 0;
  return (uint64_t)1 << t;
}

namespace {

// Slot bit of a failed slot in the composed result.
int slot_bit(int slot) {
  switch (slot) {
    case UPFW_BLD:
    case UPFW_BLD2: return 0x100;
    case UPFW_KER: return 0x200;
    case UPFW_FS: return 0x400;
    case UPFW_AI: return 0x80;
    default: return 0;
  }
}

void aim(upfw_target *target, const char *part, const mtd_entry &entry) {
  str_copy(target->part, sizeof(target->part), part);
  str_copy(target->dev, sizeof(target->dev), entry.dev);
}

uint64_t read_ai_type(void) {
  char text[33];
  memset(text, 0, sizeof(text));
  int fd = plat_open("/tmp/ai_type", O_RDONLY);
  if (fd >= 0) {
    if (plat_read(fd, text, 32) < 0) text[0] = '\0';
    plat_close(fd);
  }
  return ai_type_value(text);
}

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

void print_target(const upfw_target &t, int slot) {
  printf("Update %s partition:[%d]\n", t.part, slot);
  printf("dev \t    = %s\n", t.dev);
  printf("offset   = 0x%08X\n", t.offset);
  printf("size\t    = 0x%08X (%d K)\n", t.size, (int)(t.size / 1024));
  printf("addr\t    = 0x%08X\n", t.addr);
  printf("flag\t    = 0x%08X\n", t.flag);
  printf("date\t    = %d/%d/%d\n\n", date_year(t.date), date_month(t.date), date_day(t.date));
  printf("version = %d.%d.%d.%d\n\n", ver_line(t.version), ver_major(t.version), ver_variant(t.version),
         ver_build(t.version));
}

}  // namespace

int UPFW_run_update(const char *image_path) {
  const int cur = get_current_fs();
  // Printed as a line: the banner's own line end and one more.
  printf("\n\nstart UPFW_run_update\n\n");
  printf("Verify image %s \n", image_path ? image_path : "(null)");
  if (check_img_crc(image_path) != 0) {
    fprintf(stderr, "Verify update firmware faild!\n");
    return -2;
  }
  upfw_header header;
  if (image_get_header_info(image_path, &header) != 0) {
    fprintf(stderr, "image_get_header_info faild!\n");
    return -1;
  }

  ptb table;
  printf("Get old ptb information!\n");
  if (flprog_get_part_table(&table) < 0) {
    fprintf(stderr, "flprog_get_part_table faild!\n");
    return -4;
  }
  if (!boot_setting_fits("bootargs", sizeof(table.bootargs)) || !boot_setting_fits("bootcmd", sizeof(table.bootcmd)))
    return -4;
  mtd_entry map[PART_COUNT];
  printf("Get mtd device information!\n");
  if (get_mtd_info(map) != 0) {
    fprintf(stderr, "get_mtd_info faild!\n");
    return -4;
  }
  int r = switch_boot_bank(&table, cur);
  if (r != 0) return r;
  cut_static_ip(table.bootargs);

  upfw_target targets[UPFW_SLOT_COUNT];
  bool selected[UPFW_SLOT_COUNT];
  memset(targets, 0, sizeof(targets));
  memset(selected, 0, sizeof(selected));
  const upfw_slot *slots = header.slots;
  const part_info &uboot = table.records[PART_UBOOT];
  printf("1111start to check UPFW_BLD===(%d, %d, %d, %d)\n", (int)slots[UPFW_BLD].size,
         (int)slots[UPFW_BLD].offset, ver_variant(slots[UPFW_BLD].version), ver_variant(uboot.ver));

  // Boot loaders: only the build for this camera's memory, never an older one.
  static const int boot_loader_slots[] = {UPFW_BLD, UPFW_BLD2};
  for (int slot : boot_loader_slots) {
    const upfw_slot &s = slots[slot];
    if (slot_has_payload(s) && ver_variant(s.version) == ver_variant(uboot.ver) && s.version >= uboot.ver) {
      selected[slot] = true;
      aim(&targets[slot], uboot.name, map[PART_UBOOT]);
    }
  }

  if (!slot_has_payload(slots[UPFW_FS])) {
    fprintf(stderr, "No filesys image!\n");
    return -10;
  }
  selected[UPFW_FS] = true;
  if (cur == 1)
    aim(&targets[UPFW_FS], "fs2", map[PART_FS2]);
  else
    aim(&targets[UPFW_FS], "fs1", map[PART_FS1]);

  if (!slot_has_payload(slots[UPFW_KER])) {
    fprintf(stderr, "No filesys image!\n");
    return -9;
  }
  selected[UPFW_KER] = true;
  if (cur == 1)
    aim(&targets[UPFW_KER], "ker2", map[PART_KER2]);
  else
    aim(&targets[UPFW_KER], "ker1", map[PART_KER1]);

  const uint64_t ai_val = read_ai_type();
  const uint64_t ai_upfw_val = header.ai_upfw_val;
  printf("ai_val=%llx, *ai_upfw_val=%llx, xor=%llx\n", (unsigned long long)ai_val,
         (unsigned long long)ai_upfw_val, (unsigned long long)(ai_val ^ ai_upfw_val));
  const upfw_slot &ai = slots[UPFW_AI];
  if (plat_access("/tmp/ai_update", F_OK) == 0 || ai_val != ai_upfw_val ||
      (slot_has_payload(ai) && ai.crc32 != 0)) {
    selected[UPFW_AI] = true;
    aim(&targets[UPFW_AI], "ai", map[PART_AI]);
  }

  umount_ai_parts();

  for (int slot = UPFW_BLD; slot < UPFW_SLOT_COUNT; slot++) {
    if (!selected[slot]) continue;
    const upfw_slot &s = slots[slot];
    upfw_target &t = targets[slot];
    t.offset = s.offset;
    t.size = s.size;
    t.flag = s.flag;
    t.addr = s.addr;
    t.version = s.version;
    t.date = s.date;
    t.pad = 1;
    print_target(t, slot);
    clean_memory();
    r = nand_flash_write_file(image_path, &t);
    if (r != 0) {
      r |= 0x800;
    } else {
      clean_memory();
      r = nand_flash_check_crc(&t, s.crc32, table.records);
    }
    if (r != 0) return r | slot_bit(slot);
  }

  if (set_boot_args(&table) < 0) {
    fprintf(stderr, "set boot args  faild!\n");
    return 18;
  }
  printf("\n\n end UPFW_run_update \n\n");
  return 0;
}
