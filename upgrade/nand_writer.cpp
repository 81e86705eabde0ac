// Writes one payload into one raw NAND partition page by page, skipping bad
// erase blocks, and reads it back to compare its CRC-32.
//
// The console texts "nand_flash_write_file===" and the error printer's
// prefixes stay as they are: camera logs and scripts look for them.
#include "upgrade/nand_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "common/crc32.h"
#include "common/strbuf.h"
#include "platform/platform.h"
#include "trust/image_trust.h"
#include "upgrade/result_codes.h"
#include "upgrade/update_logs.h"

namespace {

// Per-block progress line off; one erase block per block unit.
const int nand_quiet = 1;
const unsigned nand_block_align = 1;

// One page buffer per operation for the whole process, grown to the largest
// page size met so far (2048 or 4096 bytes on this camera's chips).
uint8_t *nand_page_buf = nullptr;
size_t nand_page_cap = 0;
uint8_t *check_page_buf = nullptr;
size_t check_page_cap = 0;
uint8_t *image_block_buf = nullptr;
size_t image_block_cap = 0;

const char *const marker_path = "/mnt/nand3/update.txt";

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

// What one write has open; closed together on every path.
struct write_job {
  device_name dev;
  FILE *marker = nullptr;
  int image = -1;
  const uint8_t *memory = nullptr;  // the payload itself, instead of the image
  int fd = -1;  // the partition's device
  nand_geometry g;
  uint8_t *page = nullptr;  // the process's page buffer
  // The image read ahead up to one erase block at a time (cap 0: a page
  // per read): bytes [ahead_at, ahead_at + ahead_len) of the image.
  uint8_t *ahead = nullptr;
  size_t ahead_cap = 0, ahead_len = 0;
  off_t ahead_at = 0;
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

// The writer's steps, in the order they run (defined below).
int open_write(write_job *job, const char *image_path, const upfw_target &t);
int fit_test(write_job *job, const upfw_target &t);
int erase_partition(const device_name &dev);
int write_pages(write_job *job, const upfw_target &t, const phase_report &report);
ssize_t read_payload_page(write_job *job, size_t n, off_t payload_pos, off_t image_pos, int64_t remaining);
void close_write_job(write_job *job);
ssize_t read_image(write_job *job, size_t n, off_t pos, int64_t remaining);
// The check's page loop.
int read_pages(int fd, const nand_geometry &g, uint32_t length, uint32_t *crc, const phase_report &report);
// The comparison's page loop.
int same_pages(int fd, int image, const nand_geometry &g, const upfw_target &t, uint8_t *flash, uint8_t *want);
// Shared by both.
device_name device_of(const upfw_target &t);
int open_device(const device_name &dev, int *fd, nand_geometry *g, bool report = true, int flags = O_RDWR);
bool geometry_known(const plat_mtd_info &info);
bool geometry_usable(const nand_geometry &g);
int skip_bad_blocks(int fd, const nand_geometry &g, page_cursor *c, bool report = true);
int good_page_count(int fd, const nand_geometry &g, uint64_t *pages);
int count_fit(int fd, const nand_geometry &g, const upfw_target &t, nand_fit *fit);
void report_no_fit(const upfw_target &t, const nand_fit &fit, uint32_t oobsize);
uint8_t *page_buffer(uint8_t **buf, size_t *cap, size_t need);
int bad_block_query_failed(write_job *job, int r);
void log_part(const char *part, const char *what);

}  // namespace

namespace {

int write_from(const char *image_path, const uint8_t *memory, upfw_target *target, const nand_progress *progress) {
  printf("nand_flash_write_file===\n");
  write_job job;
  job.memory = memory;
  job.dev = device_of(*target);
  const int marker = upfw_open_own(marker_path, O_RDWR | O_CREAT | O_TRUNC);
  job.marker = marker >= 0 ? fdopen(marker, "w+") : nullptr;
  if (marker >= 0 && !job.marker) plat_close(marker);
  // Nothing reads the marker back; a camera without /mnt/nand3 still updates.
  if (job.marker) fputs("11111111111111\n", job.marker);
  log_part(target->part, "begin write");

  int code = open_write(&job, image_path, *target);
  if (code == NAND_OK) code = fit_test(&job, *target);
  if (code == NAND_OK) code = erase_partition(job.dev);
  if (code == NAND_OK) {
    const phase_report report(progress, *target, NAND_PHASE_WRITE);
    report.step(0);
    code = write_pages(&job, *target, report);
    report.end(code == NAND_OK);
  }
  close_write_job(&job);
  if (code != NAND_OK) return code;

  log_part(target->part, "end write");
  plat_sync();
  return NAND_OK;
}

}  // namespace

int nand_flash_write_file(const char *image_path, upfw_target *target, const nand_progress *progress) {
  return write_from(image_path, nullptr, target, progress);
}

int nand_flash_write_memory(const uint8_t *payload, upfw_target *target, const nand_progress *progress) {
  return write_from(nullptr, payload, target, progress);
}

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

int nand_flash_same_content(const char *image_path, const upfw_target *target) {
  int fd = -1;
  nand_geometry g;
  if (open_device(device_of(*target), &fd, &g, false) != NAND_OK) {
    if (fd >= 0) plat_close(fd);
    return 0;
  }
  const int image = plat_open(image_path, O_RDONLY);
  const size_t page = g.info.writesize;
  uint8_t *flash = static_cast<uint8_t *>(malloc(page));
  uint8_t *want = static_cast<uint8_t *>(malloc(page));
  int same = 0;
  if (image >= 0 && flash && want) same = same_pages(fd, image, g, *target, flash, want);
  free(flash);
  free(want);
  if (image >= 0) plat_close(image);
  plat_close(fd);
  return same;
}

namespace {

// ---- the writer's steps ---------------------------------------------------------

// Opens the device and the image and takes the page buffer. NAND_OK or the
// code of what failed, with its message.
int open_write(write_job *job, const char *image_path, const upfw_target &t) {
  int code = open_device(job->dev, &job->fd, &job->g);
  if (code != NAND_OK) return code;
  if (!job->memory) job->image = plat_open(image_path, O_RDONLY);
  if (!job->memory && job->image < 0) {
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
  // Without room for a block the pages are read one at a time.
  job->ahead = page_buffer(&image_block_buf, &image_block_cap, job->g.info.erasesize);
  job->ahead_cap = job->ahead ? job->g.info.erasesize : 0;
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
  plat_path("/usr/sbin/flash_erase", erase_tool, sizeof(erase_tool));
  plat_path(dev.path, dev_path, sizeof(dev_path));
  snprintf(cmd, sizeof(cmd), "%s %s 0 0", erase_tool, dev_path);
  if (plat_system(cmd) == 0) return NAND_OK;
  fprintf(stderr, "Fail on erase mtd device!\n");
  return NAND_ERASE_FAILED;
}

// Copies the payload page by page from the image into the good blocks; a
// short last page is filled with 0xFF when the target allows it.
int write_pages(write_job *job, const upfw_target &t, const phase_report &report) {
  const plat_mtd_info &info = job->g.info;
  const uint32_t page = info.writesize;
  off_t image_pos = t.offset;
  int64_t remaining = t.size;
  page_cursor at;
  while (remaining != 0 && at.offset < info.size) {
    int r = skip_bad_blocks(job->fd, job->g, &at);
    if (r < 0) return bad_block_query_failed(job, r);
    if (at.offset >= info.size) break;
    size_t n = page;
    if (t.pad != 0 && remaining < (int64_t)page) {
      n = (size_t)remaining;
      memset(job->page + n, 0xFF, page - n);
    }
    ssize_t got = read_payload_page(job, n, image_pos - (off_t)t.offset, image_pos, remaining);
    if (got == 0) {
      fprintf(stderr, "read file return 0 size!\n");
      break;
    }
    if (got != (ssize_t)n) {
      fprintf(stderr, "File I/O error on input file.\n");
      return NAND_IMAGE_READ_FAILED;
    }
    if (plat_pwrite(job->fd, job->page, page, at.offset) != (ssize_t)page) {
      fprintf(stderr, "Pwrite file to mtd fail.\n");
      return NAND_PAGE_WRITE_FAILED;
    }
    remaining -= (int64_t)n;
    at.offset += page;
    image_pos += page;
    report.step(t.size - (uint64_t)remaining);
  }
  if (remaining <= 0) return NAND_OK;
  fprintf(stderr, "Data was only partially written due to error\n");
  return NAND_PARTLY_WRITTEN;
}

// The payload's next n bytes into the page buffer: from memory, or read
// from the image at image_pos and hashed on the way for a signed image.
ssize_t read_payload_page(write_job *job, size_t n, off_t payload_pos, off_t image_pos, int64_t remaining) {
  if (job->memory) {
    memcpy(job->page, job->memory + payload_pos, n);
    return (ssize_t)n;
  }
  ssize_t got = read_image(job, n, image_pos, remaining);
  if (got > 0) trust_slot_feed(job->page, (size_t)got);
  return got;
}

// The next n bytes of the payload at image offset pos into the page
// buffer, as one pread of them would give them (fewer at the image's end,
// -1 on an error), taken from the block read ahead; `remaining` payload
// bytes are left from pos on, so nothing past the payload is read.
ssize_t read_image(write_job *job, size_t n, off_t pos, int64_t remaining) {
  if (job->ahead_cap == 0) return plat_pread(job->image, job->page, n, pos);
  if (pos < job->ahead_at || pos + (off_t)n > job->ahead_at + (off_t)job->ahead_len) {
    size_t want = remaining < (int64_t)job->ahead_cap ? (size_t)remaining : job->ahead_cap;
    ssize_t got = plat_pread(job->image, job->ahead, want < n ? n : want, pos);
    if (got < 0) return got;
    job->ahead_at = pos;
    job->ahead_len = (size_t)got;
  }
  size_t have = (size_t)(job->ahead_at + (off_t)job->ahead_len - pos);
  if (have > n) have = n;
  memcpy(job->page, job->ahead + (pos - job->ahead_at), have);
  return (ssize_t)have;
}

void close_write_job(write_job *job) {
  if (job->marker) fclose(job->marker);
  if (job->image >= 0) plat_close(job->image);
  if (job->fd >= 0) plat_close(job->fd);
  job->marker = nullptr;
  job->image = job->fd = -1;
}

int bad_block_query_failed(write_job *job, int r) {
  if (job->marker) fprintf(job->marker, "ioctl get bad block==ret:%d\n", r);
  perror("ioctl get bad block");
  return NAND_BAD_BLOCK_QUERY_FAILED;
}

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
int same_pages(int fd, int image, const nand_geometry &g, const upfw_target &t, uint8_t *flash, uint8_t *want) {
  const uint32_t page = g.info.writesize;
  off_t image_pos = t.offset;
  int64_t remaining = t.size;
  page_cursor at;
  while (remaining > 0) {
    if (skip_bad_blocks(fd, g, &at, false) < 0 || at.offset >= g.info.size) return 0;
    const size_t n = remaining < (int64_t)page ? (size_t)remaining : page;
    memset(want + n, 0xFF, page - n);
    if (plat_pread(image, want, n, image_pos) != (ssize_t)n) return 0;
    if (plat_pread(fd, flash, page, at.offset) != (ssize_t)page) return 0;
    if (memcmp(flash, want, page) != 0) return 0;
    remaining -= (int64_t)n;
    at.offset += page;
    image_pos += page;
  }
  return 1;
}

// ---- shared by the writer and the check ------------------------------------------

device_name device_of(const upfw_target &t) {
  device_name d;
  snprintf(d.path, sizeof(d.path), "%.*s", (int)str_len_bounded(t.dev, sizeof(t.dev)), t.dev);
  return d;
}

// Accepted (spare, page) pairs of raw NAND.
bool geometry_known(const plat_mtd_info &info) {
  static const struct { uint32_t oob, page; } known[] = {
      {16, 512}, {8, 256}, {64, 2048}, {128, 2048}, {200, 4096},
  };
  for (const auto &k : known)
    if (info.oobsize == k.oob && info.writesize == k.page) return true;
  return false;
}

// A known page/spare pair, and a block unit that is a power of two (it is
// rounded by masking).
bool geometry_usable(const nand_geometry &g) {
  return geometry_known(g.info) && g.block_unit != 0 && (g.block_unit & (g.block_unit - 1)) == 0;
}

// Opens the partition's device and reads its geometry, for the writer and
// the check alike. NAND_OK, or NAND_OPEN_FAILED / NAND_GEOMETRY_FAILED /
// NAND_UNKNOWN_GEOMETRY with its message (none without `report`); *fd is
// then the open device or -1.
int open_device(const device_name &dev, int *fd, nand_geometry *g, bool report, int flags) {
  *fd = plat_open(dev.path, flags);
  if (*fd < 0) {
    if (report) perror("open flash");
    return NAND_OPEN_FAILED;
  }
  if (plat_mtd_getinfo(*fd, &g->info) != 0) {
    if (report) perror("MEMGETINFO");
    return NAND_GEOMETRY_FAILED;
  }
  g->block_unit = g->info.erasesize * nand_block_align;
  if (!geometry_usable(*g)) {
    if (report) fprintf(stderr, "Unknown flash (not normal NAND)\n");
    return NAND_UNKNOWN_GEOMETRY;
  }
  return NAND_OK;
}

// Before every page: when the cursor has entered a block unit not examined
// yet, queries its blocks and moves the cursor past a bad one, so that a run
// of bad blocks is skipped before any page goes out. Stops at the
// partition's end. 0, or the failed query's negative answer.
int skip_bad_blocks(int fd, const nand_geometry &g, page_cursor *c, bool report) {
  while (c->offset < g.info.size) {
    const uint32_t start = c->offset & ~(g.block_unit - 1);
    if ((int64_t)start == c->last_block) return 0;
    c->last_block = start;
    if (!nand_quiet) printf("Writing data to block %x\n", start);
    bool bad = false;
    for (int64_t probe = start; probe < (int64_t)start + g.block_unit; probe += g.block_unit / nand_block_align) {
      int r = plat_mtd_getbadblock(fd, probe);
      if (r < 0) return r;
      if (r > 0) {
        bad = true;
        if (report)
          fprintf(stderr, "Bad block at %x, %u block(s) from %x will be skipped\n", (unsigned)probe,
                nand_block_align, start);
      }
      if (bad) c->offset = start + g.block_unit;
    }
  }
  return 0;
}

// Pages the partition can take: good erase blocks times pages per block.
// 0, or the failed query's negative answer.
int good_page_count(int fd, const nand_geometry &g, uint64_t *pages) {
  uint64_t good = 0;
  for (uint64_t at = 0; at < g.info.size; at += g.info.erasesize) {
    int r = plat_mtd_getbadblock(fd, (int64_t)at);
    if (r < 0) return r;
    if (r == 0) good++;
  }
  *pages = good * (g.info.erasesize / g.info.writesize);
  return 0;
}

// The fit figures of one payload against the partition's good blocks.
// 0, or the failed bad-block query's negative answer.
int count_fit(int fd, const nand_geometry &g, const upfw_target &t, nand_fit *fit) {
  fit->page_size = g.info.writesize;
  fit->device_size = g.info.size;
  fit->payload_pages = ((uint64_t)t.size + g.info.writesize - 1) / g.info.writesize;
  return good_page_count(fd, g, &fit->good_pages);
}

// The writer's messages for a payload that does not fit.
void report_no_fit(const upfw_target &t, const nand_fit &fit, uint32_t oobsize) {
  fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n", (int)t.size,
          (int)fit.page_size, oobsize, fit.device_size);
  fprintf(stderr, "Input file does not fit into device!\n");
}

// Page buffer of at least `need` bytes, zero-filled; nullptr when it cannot
// be had.
uint8_t *page_buffer(uint8_t **buf, size_t *cap, size_t need) {
  if (*cap < need) {
    uint8_t *grown = static_cast<uint8_t *>(realloc(*buf, need));
    if (!grown) return nullptr;
    *buf = grown;
    *cap = need;
  }
  memset(*buf, 0, *cap);
  return *buf;
}

void log_part(const char *part, const char *what) {
  char line[96];
  snprintf(line, sizeof(line), "%.*s:%s\n", (int)str_len_bounded(part, 32), part, what);
  upfw_prog_log(line);
}

}  // namespace
