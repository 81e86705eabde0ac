// The partition walk shared by the NAND writer, the read-back check and the
// comparison: device and geometry, bad-block skipping, fit figures, buffers.
#include "upgrade/nand_walk.h"

#include <cerrno>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "common/result_codes.h"

namespace nand {

// One erase block per block unit.
const unsigned nand_block_align = 1;
// Per-block progress line off.
const int nand_quiet = 1;

int good_page_count(int fd, const nand_geometry &g, uint64_t *pages);
bool geometry_usable(const nand_geometry &g);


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
  // A directory opens read-only but not for writing: refused as the
  // writer's open would refuse it (a partition missing from /proc/mtd
  // leaves the device "/dev/").
  struct stat st;
  if (*fd >= 0 && plat_fstat(*fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    plat_close(*fd);
    *fd = -1;
    errno = EISDIR;
  }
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

}  // namespace nand
