// The dry run: the run's checks and target selection, then the writer's fit
// test for every selected payload, without any step that changes the camera.
// A fallback that the run records first is applied to the settings in
// memory only.
#include "upgrade/update_plan.h"

#include <cstring>

#include "bank/boot_bank.h"
#include "upgrade/payload_digest.h"
#include "upgrade/result_codes.h"
#include "upgrade/update_guards.h"
#include "upgrade/update_run.h"

namespace {

// Keeps the first failure: that is the one the run would stop at.
void fail(update_plan *plan, plan_stage stage, int result) {
  if (plan->stage != PLAN_STAGE_NONE) return;
  plan->stage = stage;
  plan->result = result;
}

// Fills one entry for a selected slot and runs the writer's fit test.
void plan_slot(const upfw_header &header, const ptb &table, int slot, const upfw_target &aimed, update_plan *plan) {
  plan_entry &e = plan->entries[plan->count++];
  e.slot = slot;
  e.target = aimed;
  fill_target(header.slots[slot], &e.target);
  const int index = part_index_of(e.target.part, sizeof(e.target.part));
  if (index >= 0) e.installed = table.records[index];
  e.fit = nand_flash_fit_test(&e.target, &e.figures, false);
  if (e.fit != NAND_OK) fail(plan, PLAN_STAGE_FIT, e.fit | RUN_WRITE_FAILED | slot_bit(slot));
}

}  // namespace

int upfw_plan_update(const char *image_path, update_plan *plan) {
  memset(plan, 0, sizeof(*plan));
  plan->running_bank = get_current_fs();
  plan->counting = boot_count_read(&plan->counting_state);
  plan->fallback_due = boot_count_fallback_due(plan->running_bank, &plan->fallback);
  plan->crc_good = check_img_crc(image_path) == 0;
  if (!plan->crc_good) fail(plan, PLAN_STAGE_CRC, RUN_NOT_VERIFIED);

  upfw_header header;
  if (image_get_header_info(image_path, &header) != 0) {
    fail(plan, PLAN_STAGE_HEADER, RUN_NO_HEADER);
    return plan->result;
  }
  if (!signed_header_unchanged(header)) fail(plan, PLAN_STAGE_HEADER, RUN_NOT_SIGNED);
  ptb table;
  mtd_entry map[PART_COUNT];
  int r = prepare_banks(plan->running_bank, &table, map, plan->fallback_due ? &plan->fallback.settings : nullptr);
  if (r != RUN_OK) {
    fail(plan, PLAN_STAGE_BANKS, r);
    return plan->result;
  }
  run_targets targets;
  r = choose_targets(header, table, map, plan->running_bank, &targets);
  if (r != RUN_OK) {
    fail(plan, PLAN_STAGE_TARGETS, r);
    return plan->result;
  }
  // The run's write order: slot by slot.
  for (int slot = UPFW_BLD; slot < UPFW_SLOT_COUNT; slot++)
    if (targets.selected[slot]) plan_slot(header, table, slot, targets.target[slot], plan);
  int slot_failed = 0;
  if (plan->result == RUN_OK &&
      payloads_inside_image(image_path, targets.selected, header.slots, &slot_failed, false) != NAND_OK)
    fail(plan, PLAN_STAGE_FIT, NAND_IMAGE_READ_FAILED | RUN_WRITE_FAILED | slot_bit(slot_failed));
  return plan->result;
}
