// The walk that the NAND writer, the read-back check and the comparison
// share: a partition's geometry, a page cursor that skips bad erase blocks
// the same way for all three, the fit figures, page buffers and the progress
// report of one phase. Private to the update engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>

#include "common/fwtypes.h"
#include "common/strbuf.h"
#include "platform/platform.h"
#include "upgrade/nand_writer.h"

namespace nand {

struct nand_geometry {
  plat_mtd_info info;
  uint32_t block_unit;
};

// Where the next page of one walk through the partition goes. The writer
// and the check both start a fresh cursor at the partition's start and move
// it the same way, so the check reads exactly the pages the writer wrote.
struct page_cursor {
  uint32_t offset = 0;      // byte offset of the next page in the partition
  int64_t last_block = -1;  // start of the block unit examined last; -1: none yet
};

// The target's device node as a terminated string.
struct device_name {
  char path[sizeof(upfw_target::dev) + 1];
};

// The caller's progress hook for one phase of one partition (no hook: quiet).
struct phase_report {
  const nand_progress *hook;
  nand_phase phase;
  uint64_t total;
  char part[sizeof(upfw_target::part) + 1];  // the partition's name, terminated
  phase_report(const nand_progress *h, const upfw_target &t, nand_phase p) : hook(h), phase(p), total(t.size) {
    snprintf(part, sizeof(part), "%.*s", (int)str_len_bounded(t.part, sizeof(t.part)), t.part);
  }
  mutable uint64_t done_so_far = 0;
  void step(uint64_t done) const {
    done_so_far = done;
    if (hook && hook->step) hook->step(hook->ctx, part, phase, done, total, false);
  }
  // The phase's last call: done == total when it succeeded, otherwise how
  // far it got.
  void end(bool ok) const {
    if (hook && hook->step) hook->step(hook->ctx, part, phase, ok ? total : done_so_far, total, true);
  }
};

// The target's device node as a terminated string.
device_name device_of(const upfw_target &t);
// Opens the partition's device and reads its geometry, for the writer and
// the check alike. NAND_OK, or NAND_OPEN_FAILED / NAND_GEOMETRY_FAILED /
// NAND_UNKNOWN_GEOMETRY with its message (none without `report`); *fd is
// then the open device or -1.
int open_device(const device_name &dev, int *fd, nand_geometry *g, bool report = true, int flags = O_RDWR);
// Before every page: when the cursor has entered a block unit not examined
// yet, queries its blocks and moves the cursor past a bad one, so that a run
// of bad blocks is skipped before any page goes out (with a message unless
// !report). Stops at the partition's end. 0, or the failed query's negative
// answer.
int skip_bad_blocks(int fd, const nand_geometry &g, page_cursor *c, bool report = true);
// The fit figures of one payload against the partition's good blocks.
// 0, or the failed bad-block query's negative answer.
int count_fit(int fd, const nand_geometry &g, const upfw_target &t, nand_fit *fit);
// The writer's messages for a payload that does not fit.
void report_no_fit(const upfw_target &t, const nand_fit &fit, uint32_t oobsize);
// Page buffer of at least `need` bytes, zero-filled, kept in *buf for the
// whole process; nullptr when it cannot be had.
uint8_t *page_buffer(uint8_t **buf, size_t *cap, size_t need);

}  // namespace nand
