// Reads a written partition back along the writer's walk and compares its
// CRC-32; the writer's fit test on its own; and the comparison of what a
// partition holds with a payload. None of them changes the flash.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crc32.h"
#include "upgrade/nand_walk.h"
#include "common/result_codes.h"

using namespace nand;

namespace {

// The check's buffer, kept for the whole process like the writer's.
uint8_t *check_page_buf = nullptr;
size_t check_page_cap = 0;

int read_pages(int fd, const nand_geometry &g, uint32_t length, uint32_t *crc, const phase_report &report);
int same_pages(int fd, const payload_source &src, const nand_geometry &g, const upfw_target &t, uint8_t *flash,
               uint8_t *want);

}  // namespace

int nand_flash_check_crc(const upfw_target *target, uint32_t expected_crc, const nand_progress *progress) {
  int fd = -1;
  nand_geometry g;
  uint32_t crc = 0;
  int code = open_device(device_of(*target), &fd, &g);
  if (code == NAND_OK) {
    const phase_report report(progress, *target, NAND_PHASE_VERIFY);
    report.step(0);
    code = read_pages(fd, g, target->size, &crc, report);
    report.end(code == NAND_OK);
  }
  if (fd >= 0) plat_close(fd);
  if (code != NAND_OK) return code;

  printf("image_length = 0x%08x\n", target->size);
  printf("image_crc = 0x%08x, 0x%08x\n", crc, expected_crc);
  if (crc != expected_crc) {
    fprintf(stderr, "Check flash data crc failed. \n");
    return NAND_CRC_MISMATCH;
  }
  return NAND_OK;
}

int nand_flash_fit_test(const upfw_target *target, nand_fit *fit, bool report) {
  nand_fit local;
  nand_fit *out = fit ? fit : &local;
  memset(out, 0, sizeof(*out));
  int fd = -1;
  nand_geometry g;
  // Geometry and bad-block queries only: the device is opened read-only.
  int code = open_device(device_of(*target), &fd, &g, report, O_RDONLY);
  if (code == NAND_OK) {
    if (count_fit(fd, g, *target, out) < 0) {
      if (report) perror("ioctl get bad block");
      code = NAND_BAD_BLOCK_QUERY_FAILED;
    } else if (out->payload_pages > out->good_pages) {
      if (report) report_no_fit(*target, *out, g.info.oobsize);
      code = NAND_DOES_NOT_FIT;
    }
  }
  if (fd >= 0) plat_close(fd);
  return code;
}

int nand_flash_same_content(const payload_source &src, const upfw_target *target) {
  int fd = -1;
  nand_geometry g;
  if (open_device(device_of(*target), &fd, &g, false) != NAND_OK) {
    if (fd >= 0) plat_close(fd);
    return 0;
  }
  const size_t page = g.info.writesize;
  uint8_t *flash = static_cast<uint8_t *>(malloc(page));
  uint8_t *want = static_cast<uint8_t *>(malloc(page));
  int same = 0;
  if (flash && want) same = same_pages(fd, src, g, *target, flash, want);
  free(flash);
  free(want);
  plat_close(fd);
  return same;
}

namespace {

// ---- the check's page loop ------------------------------------------------------

// Reads the target's pages back along the writer's walk and sums the
// payload's own bytes: a short last page counts up to the payload's end,
// not over its fill.
int read_pages(int fd, const nand_geometry &g, uint32_t length, uint32_t *crc, const phase_report &report) {
  const uint32_t page = g.info.writesize;
  uint8_t *buf = page_buffer(&check_page_buf, &check_page_cap, page);
  if (!buf) {
    perror("pread mtd");
    return NAND_PAGE_READ_FAILED;
  }
  int64_t remaining = length;
  page_cursor at;
  while (remaining != 0 && at.offset < g.info.size) {
    if (skip_bad_blocks(fd, g, &at) < 0) {
      perror("ioctl get bad block");
      return NAND_BAD_BLOCK_QUERY_FAILED;
    }
    if (at.offset >= g.info.size) break;
    if (plat_pread(fd, buf, page, at.offset) != (ssize_t)page) {
      perror("pread mtd");
      return NAND_PAGE_READ_FAILED;
    }
    const size_t n = remaining < (int64_t)page ? (size_t)remaining : page;
    *crc = crc32(*crc, buf, n);
    remaining -= (int64_t)n;
    at.offset += page;
    report.step(length - (uint64_t)remaining);
  }
  if (remaining <= 0) return NAND_OK;
  fprintf(stderr, "Data was only partially read due to error\n");
  return NAND_PARTLY_READ;
}

// ---- the comparison's page loop ---------------------------------------------------

// Walks the pages the writer would write (bad blocks skipped, a short last
// page filled with 0xFF) and compares each with the flash. 1 when every
// page matches, 0 at the first difference or failure.
int same_pages(int fd, const payload_source &src, const nand_geometry &g, const upfw_target &t, uint8_t *flash,
               uint8_t *want) {
  const uint32_t page = g.info.writesize;
  uint64_t pos = 0;
  int64_t remaining = t.size;
  page_cursor at;
  while (remaining > 0) {
    if (skip_bad_blocks(fd, g, &at, false) < 0 || at.offset >= g.info.size) return 0;
    const size_t n = remaining < (int64_t)page ? (size_t)remaining : page;
    memset(want + n, 0xFF, page - n);
    if (src.read(src.ctx, want, n, pos) != (ssize_t)n) return 0;
    if (plat_pread(fd, flash, page, at.offset) != (ssize_t)page) return 0;
    if (memcmp(flash, want, page) != 0) return 0;
    remaining -= (int64_t)n;
    at.offset += page;
    pos += page;
  }
  return 1;
}

}  // namespace
