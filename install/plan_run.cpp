// Stage 2 of the install plan (after "Begin update"): the running bank, the
// boot settings, the slots and their partitions, every partition's fit and
// the verified private copies of in-place payloads; then the plan applied.
//
// The console texts that name functions ("start UPFW_run_update",
// "Verify update firmware faild!", ...) stay as they are: camera logs and
// scripts look for them.
#include "install/install_plan.h"
#include "install/plan_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bank/boot_bank.h"
#include "common/crc32.h"
#include "common/strbuf.h"
#include "platform/platform.h"
#include "trust/sig_verify.h"
#include "common/result_codes.h"
#include "upgrade/run_stop.h"
#include "upgrade/sysprep.h"
#include "upgrade/update_guards.h"
#include "upgrade/update_logs.h"
#include "upgrade/update_run.h"

namespace {

// Keeps the first failure: that is the one the run stops at.
void fail(install_plan *p, plan_stage stage, int result) {
  if (p->stage != PLAN_STAGE_NONE) return;
  p->stage = stage;
  p->result = result;
}

void plan_write_for(install_plan *p, int slot, const upfw_target &aimed) {
  plan_write &w = p->writes[p->count++];
  memset(&w, 0, sizeof(w));
  w.slot = slot;
  w.target = aimed;
  fill_target(p->header.slots[slot], &w.target);
  w.crc = p->header.slots[slot].crc32;
  const sig_slot_digest *d = p->keys.entries > 0 ? sig_find_slot(p->block, slot) : nullptr;
  w.sha = d ? d->digest : nullptr;
  w.in_place = plan_in_place(slot);
  const int index = part_index_of(w.target.part, sizeof(w.target.part));
  if (index >= 0) w.installed = p->table.records[index];
}

// The fit of every planned write before the first erase: a partition that
// cannot be opened or whose geometry cannot be read fails here as a payload
// that does not fit does, with the writer's code and (in the run) message.
void test_fit(install_plan *p, plan_mode mode) {
  for (int i = 0; i < p->count; i++) {
    plan_write &w = p->writes[i];
    w.fit = nand_flash_fit_test(&w.target, &w.figures, false);
    if (w.fit == NAND_OK) continue;
    if (mode == PLAN_FOR_RUN) nand_flash_fit_test(&w.target, nullptr, true);
    fail(p, PLAN_STAGE_FIT, w.fit | RUN_WRITE_FAILED | slot_bit(w.slot));
    if (mode == PLAN_FOR_RUN) return;
  }
}

// Every payload lies inside the image file: an unnamed slot's payload is
// not verified by its CRC-32, and one that ran past the end would be found
// by the writer only after its partition was erased.
void test_inside_image(install_plan *p, plan_mode mode) {
  if (p->file_size == 0 || p->result != RUN_OK) return;
  for (int i = 0; i < p->count; i++) {
    const upfw_target &t = p->writes[i].target;
    // A payload of size 0 is not read at all (the AI slot chosen by the AI
    // type alone): its partition is only erased.
    if (t.size == 0 || (uint64_t)t.offset + t.size <= p->file_size) continue;
    if (mode == PLAN_FOR_RUN) fprintf(stderr, "The %s payload runs past the end of the image!\n", slot_table[p->writes[i].slot]);
    fail(p, PLAN_STAGE_FIT, NAND_IMAGE_READ_FAILED | RUN_WRITE_FAILED | slot_bit(p->writes[i].slot));
    return;
  }
}

// The private copy of one in-place payload, checked on the copy: its
// SHA-256 against the signature block with keys, its CRC-32 against the
// header without. RUN_OK, or the slot's code after a message.
int take_copy(install_plan *p, plan_write *w) {
  const upfw_target &t = w->target;
  w->copy = static_cast<uint8_t *>(malloc(t.size));
  bool read = w->copy != nullptr;
  for (uint32_t done = 0; read && done < t.size;) {
    const ssize_t got = plat_pread(p->fd, w->copy + done, t.size - done, (off_t)t.offset + done);
    read = got > 0;
    if (read) done += (uint32_t)got;
  }
  if (!read) {
    fprintf(stderr, "File I/O error on input file.\n");
    return NAND_IMAGE_READ_FAILED | RUN_WRITE_FAILED | slot_bit(w->slot);
  }
  if (p->keys.entries > 0) {
    uint8_t digest[SIG_DIGEST_SIZE];
    sig_hash h;
    sig_hash_begin(&h);
    sig_hash_feed(&h, w->copy, t.size);
    sig_hash_end(&h, digest);
    if (w->sha != nullptr && memcmp(digest, w->sha, sizeof digest) == 0) return RUN_OK;
    fprintf(stderr, "Payload %s changed since the signature check: not the signed bytes!\n", slot_table[w->slot]);
    return NAND_DIGEST_MISMATCH | RUN_WRITE_FAILED | slot_bit(w->slot);
  }
  if (crc32(0, w->copy, t.size) == w->crc) return RUN_OK;
  // The code the read-back of these bytes would have given.
  fprintf(stderr, "Payload %s changed since its CRC-32 check: not written!\n", slot_table[w->slot]);
  return NAND_CRC_MISMATCH | slot_bit(w->slot);
}

void take_copies(install_plan *p) {
  for (int i = 0; i < p->count && p->result == RUN_OK; i++) {
    plan_write &w = p->writes[i];
    if (!w.in_place || w.target.size == 0) continue;
    const int r = take_copy(p, &w);
    if (r != RUN_OK) fail(p, PLAN_STAGE_COPY, r);
  }
}

// The verification's report of an image whose header could not be had,
// with the texts of check_img_crc.
void report_unreadable(const install_plan &p) {
  fflush(stdout);
  errno = p.image_err;
  switch (p.image) {
    case PLAN_IMAGE_NO_PATH: fputs("Please input datafile\n", stderr); break;
    case PLAN_IMAGE_OPEN_FAILED: perror("open output imager"); break;
    case PLAN_IMAGE_STAT_FAILED: perror("fstat output imager"); break;
    default:
      if (p.file_size < UPFW_HEADER_SIZE && p.image_err == 0)
        fprintf(stderr, "Bad size: \"%s\" is no valid image\n", p.image_path);
      else
        perror("read output imager");
  }
}

bool report_crcs(const install_plan &p) {
  image_payload_pass pass[UPFW_SLOT_COUNT];
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) pass[i] = p.payload[i].pass;
  return image_report_crcs(p.header, pass) == 0;
}

}  // namespace

int plan_targets(install_plan *p, plan_mode mode) {
  p->result = RUN_OK;
  p->stage = PLAN_STAGE_NONE;
  p->running_bank = get_current_fs();
  const bool run = mode == PLAN_FOR_RUN;
  if (run) {
    settle_fallback_before_update(p->running_bank);
    // Printed as a line: the banner's own line end and one more.
    printf("\n\nstart UPFW_run_update\n\n");
    printf("Verify image %s \n", p->image_path ? p->image_path : "(null)");
  } else {
    p->counting = boot_count_read(&p->counting_state);
    p->fallback_due = boot_count_fallback_due(p->running_bank, &p->fallback);
  }
  if (p->image != PLAN_IMAGE_READ) {
    report_unreadable(*p);
    if (run) fprintf(stderr, "Verify update firmware faild!\n");
    fail(p, run ? PLAN_STAGE_CRC : PLAN_STAGE_HEADER, run ? RUN_NOT_VERIFIED : RUN_NO_HEADER);
    return p->result;
  }
  // A stream's payloads have not come yet: their CRC-32s are checked as
  // they arrive.
  p->crc_good = p->stream ? true : report_crcs(*p);
  if (!p->crc_good) {
    fail(p, PLAN_STAGE_CRC, RUN_NOT_VERIFIED);
    if (run) {
      fprintf(stderr, "Verify update firmware faild!\n");
      return p->result;
    }
  }
  mtd_entry map[PART_COUNT];
  int r = prepare_banks(p->running_bank, &p->table, map, !run && p->fallback_due ? &p->fallback.settings : nullptr);
  if (r != RUN_OK) {
    fail(p, PLAN_STAGE_BANKS, r);
    return p->result;
  }
  run_targets targets;
  r = choose_targets(p->header, p->table, map, p->running_bank, &targets);
  if (r != RUN_OK) {
    fail(p, PLAN_STAGE_TARGETS, r);
    return p->result;
  }
  // The run's write order: slot by slot.
  for (int slot = UPFW_BLD; slot < UPFW_SLOT_COUNT; slot++)
    if (targets.selected[slot]) plan_write_for(p, slot, targets.target[slot]);
  if (run && p->result != RUN_OK) return p->result;
  test_fit(p, mode);
  test_inside_image(p, mode);
  if (run && !p->stream) take_copies(p);
  return p->result;
}

namespace {

// SHA-256 of the bytes the writer puts on flash (a signed banked payload).
void feed_hash(void *ctx, const uint8_t *data, size_t len) { sig_hash_feed(static_cast<sig_hash *>(ctx), data, len); }

// Writes one planned slot: in place from its verified copy (a boot loader
// that the partition already holds is left alone), banked from the image,
// hashed as written. NAND_OK, or the writer's code, or
// NAND_DIGEST_MISMATCH; *erase_began says whether the partition's old
// contents are gone.
int write_slot(install_plan *p, plan_write *w, const nand_progress *progress, bool *erase_began) {
  *erase_began = false;
  upfw_target *t = &w->target;
  if (w->in_place) {
    memory_range m;
    const payload_source src = memory_source(&m, w->copy, w->copy ? t->size : 0);
    const bool boot_loader = w->slot == UPFW_BLD || w->slot == UPFW_BLD2;
    if (boot_loader && nand_flash_same_content(src, t) == 1) {
      char part[sizeof(t->part) + 1];
      snprintf(part, sizeof(part), "%.*s", (int)str_len_bounded(t->part, sizeof(t->part)), t->part);
      printf("%s already holds this boot loader: not erased, not written\n", part);
      // The progress log shows the partition as the writer would have.
      upfw_prog_log_part(t->part, "begin write");
      upfw_prog_log_part(t->part, "end write");
      return NAND_OK;
    }
    return nand_write_payload(t, src, nullptr, progress, erase_began);
  }
  file_range range;
  const payload_source src = file_range_source(&range, p->fd, t->offset, t->size);
  if (p->keys.entries == 0) return nand_write_payload(t, src, nullptr, progress, erase_began);
  sig_hash h;
  sig_hash_begin(&h);
  const payload_observer seen = {feed_hash, &h};
  const int r = nand_write_payload(t, src, &seen, progress, erase_began);
  if (r != NAND_OK) return r;
  uint8_t digest[SIG_DIGEST_SIZE];
  sig_hash_end(&h, digest);
  if (w->sha != nullptr && memcmp(digest, w->sha, sizeof digest) == 0) return NAND_OK;
  fprintf(stderr, "Payload %s changed since the signature check: not the signed bytes!\n", slot_table[w->slot]);
  return NAND_DIGEST_MISMATCH;
}

}  // namespace

bool plan_in_place(int slot) { return slot != UPFW_KER && slot != UPFW_FS; }

int plan_bank_of(const install_plan &p, int slot) {
  if (plan_in_place(slot)) return 0;
  return p.running_bank == 1 ? 2 : 1;
}

void plan_mark_incomplete(int bank) {
  if (bank != 0 && bank_mark_incomplete(bank) != 0)
    fprintf(stderr, "Bank %d is incomplete, and the mark that says so was not written!\n", bank);
}

// Installs one planned slot: erases its partition and writes the payload,
// reads it back against the slot's CRC-32, and stores the partition's new
// record. 0, or the writer's code | RUN_WRITE_FAILED, or the check's or the
// record store's code, each | the slot's bit. A bank partition that failed
// after its erase began marks its bank incomplete.
int plan_install_slot(install_plan *p, plan_write *w, const nand_progress *progress) {
  print_target(w->target, w->slot);
  clean_memory();
  bool erased = false;
  int r = write_slot(p, w, progress, &erased);
  if (r != NAND_OK) {
    r |= RUN_WRITE_FAILED;
  } else {
    erased = true;
    clean_memory();
    r = nand_flash_check_crc(&w->target, w->crc, progress);
    if (r == NAND_OK) r = store_part_record(&w->target, p->table.records);
  }
  if (r == NAND_OK) return NAND_OK;
  if (erased) plan_mark_incomplete(plan_bank_of(*p, w->slot));
  return r | slot_bit(w->slot);
}

int plan_apply(install_plan *p, const nand_progress *progress) {
  if (p->stream) return plan_apply_stream(p, progress);
  umount_ai_parts();
  // A stop signal is answered only where the camera boots a whole bank:
  // between slots, before the switch and after it. An in-place partition
  // is written, read back and recorded under a hold; a banked write may
  // stop at a page (its bank is then marked incomplete).
  const int cur = p->running_bank;
  int r;
  for (int i = 0; i < p->count; i++) {
    if ((r = run_stop_point(cur, false, RUN_OK)) != RUN_OK) return r;
    plan_write *w = &p->writes[i];
    {
      plat_stop_guard hold(w->in_place);
      r = plan_install_slot(p, w, progress);
    }
    if (r != NAND_OK) return w->in_place ? r : run_stop_point(cur, false, r);
  }
  return plan_switch(p);
}

int plan_switch(install_plan *p) {
  const int cur = p->running_bank;
  int r;
  if ((r = run_stop_point(cur, false, RUN_OK)) != RUN_OK) return r;
  if (set_boot_args(&p->table, plan_security_version(*p)) < 0) {
    fprintf(stderr, "set boot args  faild!\n");
    return RUN_BOOT_ARGS_NOT_SET;
  }
  if ((r = run_stop_point(cur == 1 ? 2 : 1, true, RUN_OK)) != RUN_OK) return r;
  printf("\n\n end UPFW_run_update \n\n");
  return RUN_OK;
}

int UPFW_run_update(install_plan *p, const nand_progress *progress) {
  const int r = plan_targets(p, PLAN_FOR_RUN);
  return r != RUN_OK ? r : plan_apply(p, progress);
}

int UPFW_run_update(const char *image_path, const nand_progress *progress) {
  static install_plan plan;  // several KiB: kept off the stack
  plan_read_image(image_path, &plan);
  // The signature gate still holds: a signed camera never installs what
  // it did not verify.
  char msg[UPFW_MSG_SIZE];
  const int refused = plan_trust_gate(plan, msg);
  const int r = refused != 0 ? refused : UPFW_run_update(&plan, progress);
  plan_release(&plan);
  return r;
}
