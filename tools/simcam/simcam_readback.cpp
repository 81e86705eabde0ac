// Reading a partition of the sim camera back through the sim, page by page
// as the NAND writer laid it (from the start, bad erase blocks skipped).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "common/crc32.h"
#include "common/strbuf.h"
#include "platform/platform.h"
#include "tools/simcam/simcam_readback.h"

namespace {

// Receives each page read: n payload bytes of it count. Visitors live on
// the stack and are never deleted through this base, so its destructor is
// protected and not virtual: a virtual one would pull the C++ library's
// operator delete into upfw-simcam, which needs only the C library.
struct page_visitor {
  virtual void page(const uint8_t *data, uint32_t n) = 0;

 protected:
  ~page_visitor() = default;
};

struct crc_visitor : page_visitor {
  uint32_t crc = 0;
  void page(const uint8_t *data, uint32_t n) override { crc = crc32(crc, data, n); }
};

struct erased_visitor : page_visitor {
  bool erased = true;
  void page(const uint8_t *data, uint32_t n) override {
    for (uint32_t i = 0; i < n && erased; i++) erased = data[i] == 0xFF;
  }
};

// Reads `size` bytes of the device's good pages (whole_device: every good
// page up to the end) into v. 0, or -1 with the reason in why.
int walk_pages(const char *dev, uint32_t size, bool whole_device, page_visitor *v, char *why, size_t why_size) {
  const int fd = plat_open(dev, O_RDONLY);
  if (fd < 0) {
    snprintf(why, why_size, "cannot open %s: %s", dev, strerror(errno));
    return -1;
  }
  plat_mtd_info info = {};
  int rc = 0;
  uint8_t *page = nullptr;
  if (plat_mtd_getinfo(fd, &info) != 0 || info.writesize == 0 || info.erasesize == 0) {
    snprintf(why, why_size, "no geometry for %s", dev);
    rc = -1;
  } else if ((page = static_cast<uint8_t *>(malloc(info.writesize))) == nullptr) {
    snprintf(why, why_size, "no memory");
    rc = -1;
  }
  uint32_t offset = 0, done = 0;
  int64_t examined = -1;
  while (rc == 0 && (whole_device ? offset < info.size : done < size)) {
    if (offset >= info.size) {
      snprintf(why, why_size, "%s ends %u bytes short of the record's size", dev, size - done);
      rc = -1;
      break;
    }
    const int64_t block = offset / info.erasesize;
    if (block != examined) {
      examined = block;
      const int bad = plat_mtd_getbadblock(fd, block * info.erasesize);
      if (bad < 0) {
        snprintf(why, why_size, "bad-block query of %s failed", dev);
        rc = -1;
        break;
      }
      if (bad > 0) {
        offset = static_cast<uint32_t>((block + 1) * info.erasesize);
        continue;
      }
    }
    const uint32_t n = whole_device || size - done >= info.writesize ? info.writesize : size - done;
    if (plat_pread(fd, page, info.writesize, offset) != static_cast<ssize_t>(info.writesize)) {
      snprintf(why, why_size, "read of %s at 0x%08x failed", dev, offset);
      rc = -1;
      break;
    }
    v->page(page, n);
    done += n;
    offset += info.writesize;
  }
  free(page);
  plat_close(fd);
  return rc;
}

}  // namespace

namespace simcam {

void add_known(known_set *k, const char *part, uint32_t ver, uint32_t size, uint32_t date, uint32_t crc,
               bool installed, const char *source) {
  if (k->count == MAX_KNOWN) return;
  known_payload &r = k->rows[k->count++];
  str_copy(r.part, sizeof r.part, part);
  r.ver = ver, r.size = size, r.date = date, r.crc = crc;
  r.installed = installed;
  str_copy(r.source, sizeof r.source, source);
}

int find_mtd_dev(const char *name, char *dev, size_t size) {
  FILE *f = plat_fopen("/proc/mtd", "r");
  if (f == nullptr) return -1;
  char line[256], want[64];
  snprintf(want, sizeof want, "\"%s\"", name);
  int rc = -1;
  while (rc != 0 && fgets(line, sizeof line, f) != nullptr) {
    char mtd[32], quoted[64];
    unsigned psize, esize;
    if (sscanf(line, "%31[^:]: %x %x %63s", mtd, &psize, &esize, quoted) == 4 && strcmp(quoted, want) == 0) {
      int n = snprintf(dev, size, "/dev/%s", mtd);
      rc = (n > 0 && static_cast<size_t>(n) < size) ? 0 : -1;
    }
  }
  fclose(f);
  return rc;
}

int read_back_crc(const char *dev, uint32_t size, uint32_t *crc, char *why, size_t why_size) {
  crc_visitor v;
  const int rc = walk_pages(dev, size, false, &v, why, why_size);
  *crc = v.crc;
  return rc;
}

int read_back_erased(const char *dev, char *why, size_t why_size) {
  erased_visitor v;
  if (walk_pages(dev, 0, true, &v, why, why_size) != 0) return -1;
  return v.erased ? 1 : 0;
}

}  // namespace simcam
