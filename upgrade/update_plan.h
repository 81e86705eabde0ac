// The dry run of an update: what the run would write where, worked out with
// the run's own steps (bank discovery, target selection, the writer's fit
// test) and nothing else. It reads the image, the environment, /proc and the
// partitions' geometry and bad blocks; it erases, writes, stops, unmounts
// and logs nothing.
#pragma once

#include <cstdint>

#include "bank/boot_count.h"
#include "bank/part_table.h"
#include "common/fwtypes.h"
#include "image/upfw_image.h"
#include "upgrade/nand_writer.h"

// One payload the run would write.
struct plan_entry {
  int slot;               // image slot (UPFW_BLD ...)
  upfw_target target;     // partition, device, size, version and date as the run writes them
  part_info installed;    // the partition's record now (zero when it has none)
  int fit;                // NAND_OK, or the writer's fit-test code
  nand_fit figures;       // the fit test's page counts
};

// How far the dry run got; each stage is what the run checks in this order.
enum plan_stage {
  PLAN_STAGE_NONE = 0,  // every check passed
  PLAN_STAGE_CRC,       // a payload's CRC-32
  PLAN_STAGE_HEADER,    // the image header
  PLAN_STAGE_BANKS,     // records, boot settings, device map, running bank
  PLAN_STAGE_TARGETS,   // a payload the run needs is missing
  PLAN_STAGE_FIT,       // a payload does not fit its partition's good blocks or runs past the image's end
};

struct update_plan {
  int running_bank;  // from the kernel command line (0 when unknown)
  bool counting;     // boot counting is on (a positive bootlimit)
  boot_count_state counting_state;  // as read before anything is recorded
  bool fallback_due;       // the run would first record the return to the running bank
  boot_fallback fallback;  // that record (its settings are what the plan starts from)
  bool crc_good;     // every payload's CRC-32 matches
  int result;        // what the run's checks would return: RUN_OK or its code
  plan_stage stage;  // the first check that failed (PLAN_STAGE_NONE when none)
  int count;         // entries in write order
  plan_entry entries[UPFW_SLOT_COUNT];
};

// Works out the plan for `image_path`. The run's messages go to standard
// output and standard error as in the run; the fit tests are silent. A
// pending fallback record is taken into the plan, not written. The
// plan goes on past a CRC failure (the targets are still worth showing) but
// stops at a failure that leaves nothing to plan. Returns plan->result.
int upfw_plan_update(const char *image_path, update_plan *plan);
