// Writes one payload into one raw NAND partition page by page, skipping bad
// erase blocks, and reads it back to compare its CRC-32.
#include "upgrade/nand_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "common/crc32.h"
#include "common/strbuf.h"
#include "platform/platform.h"
#include "upgrade/sysprep.h"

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

uint32_t nand_offset = 0;

const char *const marker_path = "/mnt/nand3/update.txt";

struct nand_geometry {
  plat_mtd_info info;
  uint32_t block_unit;
};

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

// Accepted (spare, page) pairs of raw NAND.
bool geometry_known(const plat_mtd_info &info) {
  static const struct { uint32_t oob, page; } known[] = {
      {16, 512}, {8, 256}, {64, 2048}, {128, 2048}, {200, 4096},
  };
  for (const auto &k : known)
    if (info.oobsize == k.oob && info.writesize == k.page) return true;
  return false;
}

// Steps shared by the writer and the check: geometry query and table test.
// 0, or the code 3 or 4 with its message.
int read_geometry(int fd, nand_geometry *g) {
  if (plat_mtd_getinfo(fd, &g->info) != 0) {
    perror("MEMGETINFO");
    return 3;
  }
  g->block_unit = g->info.erasesize * nand_block_align;
  // A block unit that is not a power of two cannot be rounded by masking.
  if (!geometry_known(g->info) || g->block_unit == 0 || (g->block_unit & (g->block_unit - 1)) != 0) {
    fprintf(stderr, "Unknown flash (not normal NAND)\n");
    return 4;
  }
  return 0;
}

// Before every page: when nand_offset has entered a block unit not examined
// yet, query its blocks and move past a bad one, so a run of bad blocks is
// skipped before any page goes out. Stops at the partition's end. 0, or the
// failed query's negative answer.
int block_check(int fd, const nand_geometry &g, int64_t *last_block) {
  while (nand_offset < g.info.size) {
    const uint32_t start = nand_offset & ~(g.block_unit - 1);
    if ((int64_t)start == *last_block) return 0;
    *last_block = start;
    if (!nand_quiet) printf("Writing data to block %x\n", start);
    bool bad = false;
    for (int64_t probe = start; probe < (int64_t)start + g.block_unit; probe += g.block_unit / nand_block_align) {
      int r = plat_mtd_getbadblock(fd, probe);
      if (r < 0) return r;
      if (r > 0) {
        bad = true;
        fprintf(stderr, "Bad block at %x, %u block(s) from %x will be skipped\n", (unsigned)probe,
                nand_block_align, start);
      }
      if (bad) nand_offset = start + g.block_unit;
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

struct write_files {
  FILE *marker;
  int image;
  int dev;
};

void close_write_files(write_files *f) {
  if (f->marker) fclose(f->marker);
  if (f->image >= 0) plat_close(f->image);
  if (f->dev >= 0) plat_close(f->dev);
  f->marker = nullptr;
  f->image = f->dev = -1;
}

int bad_block_query_failed(write_files *f, int r) {
  if (f->marker) fprintf(f->marker, "ioctl get bad block==ret:%d\n", r);
  perror("ioctl get bad block");
  close_write_files(f);
  return 8;
}

void log_part(const char *part, const char *what) {
  char line[96];
  snprintf(line, sizeof(line), "%.*s:%s\n", (int)str_len_bounded(part, 32), part, what);
  upfw_prog_log(line);
}

}  // namespace

int nand_flash_write_file(const char *image_path, upfw_target *target) {
  printf("nand_flash_write_file===\n");
  write_files f = {plat_fopen(marker_path, "w+"), -1, -1};
  // Nothing reads the marker back; a camera without /mnt/nand3 still updates.
  if (f.marker) fputs("11111111111111\n", f.marker);
  log_part(target->part, "begin write");

  off_t image_pos = target->offset;
  char dev[sizeof(target->dev) + 1];
  snprintf(dev, sizeof(dev), "%.*s", (int)str_len_bounded(target->dev, sizeof(target->dev)), target->dev);
  f.dev = plat_open(dev, O_RDWR);
  if (f.dev < 0) {
    perror("open flash");
    close_write_files(&f);
    return 2;
  }
  nand_geometry g;
  int code = read_geometry(f.dev, &g);
  if (code != 0) {
    close_write_files(&f);
    return code;
  }
  f.image = plat_open(image_path, O_RDONLY);
  if (f.image < 0) {
    fprintf(stderr, "open input file.\n");
    close_write_files(&f);
    return 5;
  }
  const uint32_t page = g.info.writesize;
  int64_t remaining = target->size;
  if (target->pad == 0 && remaining % page != 0) {
    fprintf(stderr, "file is not page aligned.\n");
    close_write_files(&f);
    return 6;
  }
  uint8_t *buf = page_buffer(&nand_page_buf, &nand_page_cap, page);
  if (!buf) {
    fprintf(stderr, "File I/O error on input file.\n");
    close_write_files(&f);
    return 9;
  }
  nand_offset = 0;

  // Fit test before the erase: the payload's pages, the short last one
  // included, against the pages of the partition's good blocks.
  uint64_t good_pages = 0;
  int r = good_page_count(f.dev, g, &good_pages);
  if (r < 0) return bad_block_query_failed(&f, r);
  const uint64_t payload_pages = ((uint64_t)target->size + page - 1) / page;
  if (payload_pages > good_pages) {
    fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
            (int)remaining, (int)page, g.info.oobsize, g.info.size);
    fprintf(stderr, "Input file does not fit into device!\n");
    close_write_files(&f);
    return 7;
  }

  char erase_tool[512], dev_path[512], cmd[1100];
  plat_path("/usr/sbin/flash_erase", erase_tool, sizeof(erase_tool));
  plat_path(dev, dev_path, sizeof(dev_path));
  snprintf(cmd, sizeof(cmd), "%s %s 0 0", erase_tool, dev_path);
  if (plat_system(cmd) != 0) {
    fprintf(stderr, "Fail on erase mtd device!\n");
    close_write_files(&f);
    return 1;
  }

  int64_t last_block = -1;
  while (remaining != 0 && nand_offset < g.info.size) {
    r = block_check(f.dev, g, &last_block);
    if (r < 0) return bad_block_query_failed(&f, r);
    if (nand_offset >= g.info.size) break;
    size_t n = page;
    if (target->pad != 0 && remaining < (int64_t)page) {
      n = (size_t)remaining;
      memset(buf + n, 0xFF, page - n);
    }
    ssize_t got = plat_pread(f.image, buf, n, image_pos);
    if (got == 0) {
      fprintf(stderr, "read file return 0 size!\n");
      break;
    }
    if (got != (ssize_t)n) {
      fprintf(stderr, "File I/O error on input file.\n");
      close_write_files(&f);
      return 9;
    }
    if (plat_pwrite(f.dev, buf, page, nand_offset) != (ssize_t)page) {
      fprintf(stderr, "Pwrite file to mtd fail.\n");
      close_write_files(&f);
      return 10;
    }
    remaining -= (int64_t)n;
    nand_offset += page;
    image_pos += page;
  }
  close_write_files(&f);
  if (remaining > 0) {
    fprintf(stderr, "Data was only partially written due to error\n");
    return 11;
  }
  log_part(target->part, "end write");
  plat_sync();
  return 0;
}

int nand_flash_check_crc(upfw_target *target, uint32_t expected_crc, part_info records[PART_COUNT]) {
  uint32_t crc = 0;
  int64_t last_block = -1;
  nand_offset = 0;
  char dev[sizeof(target->dev) + 1];
  snprintf(dev, sizeof(dev), "%.*s", (int)str_len_bounded(target->dev, sizeof(target->dev)), target->dev);
  int fd = plat_open(dev, O_RDWR);
  if (fd < 0) {
    perror("open flash");
    return 2;
  }
  nand_geometry g;
  int code = read_geometry(fd, &g);
  if (code != 0) {
    plat_close(fd);
    return code;
  }
  const uint32_t page = g.info.writesize;
  uint8_t *buf = page_buffer(&check_page_buf, &check_page_cap, page);
  if (!buf) {
    plat_close(fd);
    perror("pread mtd");
    return 12;
  }
  const uint32_t length = target->size;
  int64_t remaining = length;
  while (remaining != 0 && nand_offset < g.info.size) {
    int r = block_check(fd, g, &last_block);
    if (r < 0) {
      plat_close(fd);
      perror("ioctl get bad block");
      return 8;
    }
    if (nand_offset >= g.info.size) break;
    if (plat_pread(fd, buf, page, nand_offset) != (ssize_t)page) {
      plat_close(fd);
      perror("pread mtd");
      return 12;
    }
    // Only the payload's own bytes count: a short last page is summed up to
    // the payload's end, not over its fill.
    const size_t n = remaining < (int64_t)page ? (size_t)remaining : page;
    crc = crc32(crc, buf, n);
    remaining -= (int64_t)n;
    nand_offset += page;
  }
  plat_close(fd);
  if (remaining > 0) {
    fprintf(stderr, "Data was only partially read due to error\n");
    return 13;
  }
  printf("image_length = 0x%08x\n", length);
  printf("image_crc = 0x%08x, 0x%08x\n", crc, expected_crc);
  if (crc != expected_crc) {
    fprintf(stderr, "Check flash data crc failed. \n");
    return 14;
  }
  int index = -1;
  for (int i = 0; i < PART_COUNT && index < 0; i++)
    if (strncmp(target->part, part_names[i], sizeof(target->part)) == 0) index = i;
  if (index < 0) {
    fprintf(stderr, "Not valid image, has write img,but no update env!\n");
    return 15;
  }
  part_info *rec = &records[index];
  rec->size = length;
  rec->ver = target->version;
  rec->date = target->date;
  // A partition written for the first time has no record yet: it is stored
  // under the partition's own name, not under an empty one.
  if (rec->name[0] == '\0') str_copy(rec->name, sizeof(rec->name), part_names[index]);
  if (part_info_store(rec) < 0) {
    fprintf(stderr, "set firmware info  faild!\n");
    return 17;
  }
  return 0;
}
