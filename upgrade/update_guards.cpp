// The update run's guards: the pending fallback settled first, every
// payload's fit and its place in the image tested before anything is
// erased, and a boot loader that is already in place left untouched.
#include "upgrade/update_guards.h"

#include "upgrade/payload_digest.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "bank/boot_count.h"
#include "common/strbuf.h"
#include "platform/platform.h"
#include "upgrade/nand_writer.h"
#include "upgrade/payload_digest.h"
#include "upgrade/result_codes.h"
#include "upgrade/update_logs.h"

void settle_fallback_before_update(int cur) {
  char line[256];
  // Only a fallback is settled here: a bank on trial that runs is switched
  // away from by this run, which arms the trial afresh. A fallback that
  // could not be recorded (the environment not written, settings that name
  // no bank) is said on standard error; the run's own checks decide then.
  const int r = boot_count_settle(cur, false, line, sizeof(line));
  if (r == SETTLE_FELL_BACK) {
    fputs(line, stderr);
    upfw_prog_log(line);
  } else if (r < 0 && (cur == 1 || cur == 2)) {
    fputs(line, stderr);
  }
}

int fit_selected_targets(const upfw_target targets[UPFW_SLOT_COUNT], const bool selected[UPFW_SLOT_COUNT],
                         const upfw_slot slots[UPFW_SLOT_COUNT], int *failed_slot) {
  for (int slot = UPFW_BLD; slot < UPFW_SLOT_COUNT; slot++) {
    if (!selected[slot]) continue;
    upfw_target t = targets[slot];
    t.offset = slots[slot].offset;
    t.size = slots[slot].size;
    t.pad = 1;
    // A partition that cannot be asked (no device, unknown geometry, a
    // failed bad-block query) is left to the writer, which fails on it as
    // before; only a payload that cannot fit stops the run here.
    if (nand_flash_fit_test(&t, nullptr, false) != NAND_DOES_NOT_FIT) continue;
    *failed_slot = slot;
    return nand_flash_fit_test(&t, nullptr, true);
  }
  return NAND_OK;
}

int payloads_inside_image(const char *image_path, const bool selected[UPFW_SLOT_COUNT],
                          const upfw_slot slots[UPFW_SLOT_COUNT], int *failed_slot, bool report) {
  struct stat st;
  if (plat_stat(image_path, &st) != 0 || !S_ISREG(st.st_mode)) return NAND_OK;
  for (int slot = UPFW_BLD; slot < UPFW_SLOT_COUNT; slot++) {
    // A payload of size 0 is not read at all (the AI slot chosen by the AI
    // type alone): its partition is only erased.
    const upfw_slot &s = slots[slot];
    if (!selected[slot] || s.size == 0 || (uint64_t)s.offset + s.size <= (uint64_t)st.st_size) continue;
    if (report) fprintf(stderr, "The %s payload runs past the end of the image!\n", slot_table[slot]);
    *failed_slot = slot;
    return NAND_IMAGE_READ_FAILED;
  }
  return NAND_OK;
}

int write_slot_payload(const char *image_path, int slot, upfw_target *target, const nand_progress *progress) {
  const bool boot_loader = slot == UPFW_BLD || slot == UPFW_BLD2;
  if (!boot_loader || nand_flash_same_content(image_path, target) != 1)
    return write_signed_payload(image_path, slot, target, progress);
  char part[sizeof(target->part) + 1];
  snprintf(part, sizeof(part), "%.*s", (int)str_len_bounded(target->part, sizeof(target->part)), target->part);
  printf("%s already holds this boot loader: not erased, not written\n", part);
  // The progress log shows the partition as the writer would have.
  upfw_prog_log_part(target->part, "begin write");
  upfw_prog_log_part(target->part, "end write");
  return NAND_OK;
}
