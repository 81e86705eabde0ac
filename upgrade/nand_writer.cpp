// Writes one payload into one raw NAND partition page by page, skipping bad
// erase blocks: open, fit test, erase, page loop, with one cleanup path.
// The bytes come from a payload source (a range of the image file, a copy
// in memory) and go, as written, to an optional observer.
//
// The console texts "nand_flash_write_file===" and the error printer's
// prefixes stay as they are: camera logs and scripts look for them.
#include "upgrade/nand_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "platform/platform.h"
#include "upgrade/nand_walk.h"
#include "common/result_codes.h"
#include "upgrade/update_logs.h"

using namespace nand;

namespace {

// The writer's page buffer for the whole process, grown to the largest
// page size met so far (2048 or 4096 bytes on this camera's chips).
uint8_t *nand_page_buf = nullptr;
size_t nand_page_cap = 0;

const char *const marker_path = "/mnt/nand3/update.txt";

// What one write has open; closed together on every path.
struct write_job {
  device_name dev;
  FILE *marker = nullptr;
  const payload_source *src = nullptr;  // read == nullptr: the image did not open
  const payload_observer *seen = nullptr;
  int fd = -1;  // the partition's device
  nand_geometry g;
  uint8_t *page = nullptr;  // the process's page buffer
};

// The writer's steps, in the order they run (defined below).
int open_write(write_job *job, const upfw_target &t);
int fit_test(write_job *job, const upfw_target &t);
int erase_partition(const device_name &dev);
int write_pages(write_job *job, const upfw_target &t, const phase_report &report);
void close_write_job(write_job *job);
int bad_block_query_failed(write_job *job, int r);

}  // namespace

int nand_write_payload(upfw_target *target, const payload_source &src, const payload_observer *seen,
                       const nand_progress *progress, bool *erase_began) {
  if (erase_began) *erase_began = false;
  printf("nand_flash_write_file===\n");
  write_job job;
  job.src = &src;
  job.seen = seen;
  job.dev = device_of(*target);
  const int marker = upfw_open_own(marker_path, O_RDWR | O_CREAT | O_TRUNC);
  job.marker = marker >= 0 ? fdopen(marker, "w+") : nullptr;
  if (marker >= 0 && !job.marker) plat_close(marker);
  // Nothing reads the marker back; a camera without /mnt/nand3 still updates.
  if (job.marker) fputs("11111111111111\n", job.marker);
  upfw_prog_log_part(target->part, "begin write");

  int code = open_write(&job, *target);
  if (code == NAND_OK) code = fit_test(&job, *target);
  if (code == NAND_OK) {
    if (erase_began) *erase_began = true;
    code = erase_partition(job.dev);
  }
  if (code == NAND_OK) {
    const phase_report report(progress, *target, NAND_PHASE_WRITE);
    report.step(0);
    code = write_pages(&job, *target, report);
    report.end(code == NAND_OK);
  }
  close_write_job(&job);
  if (code != NAND_OK) return code;

  upfw_prog_log_part(target->part, "end write");
  plat_sync();
  return NAND_OK;
}

int nand_flash_write_file(const char *image_path, upfw_target *target, const nand_progress *progress) {
  const int image = image_path ? plat_open(image_path, O_RDONLY) : -1;
  file_range range;
  payload_source src = file_range_source(&range, image, target->offset, target->size);
  if (image < 0) src.read = nullptr;
  const int r = nand_write_payload(target, src, nullptr, progress);
  if (image >= 0) plat_close(image);
  return r;
}

namespace {

// ---- the writer's steps ---------------------------------------------------------

// Opens the device and takes the page buffer. NAND_OK or the code of what
// failed, with its message.
int open_write(write_job *job, const upfw_target &t) {
  int code = open_device(job->dev, &job->fd, &job->g);
  if (code != NAND_OK) return code;
  if (!job->src->read) {
    fprintf(stderr, "open input file.\n");
    return NAND_IMAGE_OPEN_FAILED;
  }
  const uint32_t page = job->g.info.writesize;
  if (t.pad == 0 && (int64_t)t.size % page != 0) {
    fprintf(stderr, "file is not page aligned.\n");
    return NAND_NOT_PAGE_ALIGNED;
  }
  job->page = page_buffer(&nand_page_buf, &nand_page_cap, page);
  if (!job->page) {
    fprintf(stderr, "File I/O error on input file.\n");
    return NAND_IMAGE_READ_FAILED;
  }
  return NAND_OK;
}

// Fit test before the erase: the payload's pages, the short last one
// included, against the pages of the partition's good blocks.
int fit_test(write_job *job, const upfw_target &t) {
  nand_fit fit;
  int r = count_fit(job->fd, job->g, t, &fit);
  if (r < 0) return bad_block_query_failed(job, r);
  if (fit.payload_pages <= fit.good_pages) return NAND_OK;
  report_no_fit(t, fit, job->g.info.oobsize);
  return NAND_DOES_NOT_FIT;
}

// The whole partition through the camera's flash_erase program (start 0,
// count 0: every block).
int erase_partition(const device_name &dev) {
  char erase_tool[512], dev_path[512], cmd[1100];
  plat_shell_path("/usr/sbin/flash_erase", erase_tool, sizeof(erase_tool));
  plat_shell_path(dev.path, dev_path, sizeof(dev_path));
  snprintf(cmd, sizeof(cmd), "%s %s 0 0", erase_tool, dev_path);
  if (plat_system(cmd) == 0) return NAND_OK;
  fprintf(stderr, "Fail on erase mtd device!\n");
  return NAND_ERASE_FAILED;
}

// Copies the payload page by page from its source into the good blocks; a
// short last page is filled with 0xFF when the target allows it.
int write_pages(write_job *job, const upfw_target &t, const phase_report &report) {
  const plat_mtd_info &info = job->g.info;
  const uint32_t page = info.writesize;
  uint64_t pos = 0;
  int64_t remaining = t.size;
  page_cursor at;
  while (remaining != 0 && at.offset < info.size) {
    // A stop signal ends a banked write at a page; under a hold (an
    // in-place partition) none is seen.
    if (plat_stop_requested() != 0) return NAND_STOPPED;
    int r = skip_bad_blocks(job->fd, job->g, &at);
    if (r < 0) return bad_block_query_failed(job, r);
    if (at.offset >= info.size) break;
    size_t n = page;
    if (t.pad != 0 && remaining < (int64_t)page) {
      n = (size_t)remaining;
      memset(job->page + n, 0xFF, page - n);
    }
    ssize_t got = job->src->read(job->src->ctx, job->page, n, pos);
    if (got == 0) {
      fprintf(stderr, "read file return 0 size!\n");
      break;
    }
    if (got != (ssize_t)n) {
      fprintf(stderr, "File I/O error on input file.\n");
      return NAND_IMAGE_READ_FAILED;
    }
    if (job->seen) job->seen->feed(job->seen->ctx, job->page, n);
    if (plat_pwrite(job->fd, job->page, page, at.offset) != (ssize_t)page) {
      fprintf(stderr, "Pwrite file to mtd fail.\n");
      return NAND_PAGE_WRITE_FAILED;
    }
    remaining -= (int64_t)n;
    at.offset += page;
    pos += page;
    report.step(t.size - (uint64_t)remaining);
  }
  if (remaining <= 0) return NAND_OK;
  fprintf(stderr, "Data was only partially written due to error\n");
  return NAND_PARTLY_WRITTEN;
}

void close_write_job(write_job *job) {
  if (job->marker) fclose(job->marker);
  if (job->fd >= 0) plat_close(job->fd);
  job->marker = nullptr;
  job->fd = -1;
}

int bad_block_query_failed(write_job *job, int r) {
  if (job->marker) fprintf(job->marker, "ioctl get bad block==ret:%d\n", r);
  perror("ioctl get bad block");
  return NAND_BAD_BLOCK_QUERY_FAILED;
}

}  // namespace
