// The camera's flash_erase program as the simulated camera runs it: the
// stand-in program runs it under that name, and the fuzz targets' shell
// answers the tool's flash_erase commands with it in-process.
#include "platform/platform.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

bool parse_u64(const char *text, unsigned long long *out) {
  char *end = nullptr;
  errno = 0;
  *out = strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

}  // namespace

int sim_flash_erase_program(int argc, char **argv) {
  unsigned long long start = 0, count = 0;
  if (argc != 4 || !parse_u64(argv[2], &start) || !parse_u64(argv[3], &count)) {
    fprintf(stderr, "usage: flash_erase DEVICE START COUNT\n");
    return 1;
  }
  char dev[PATH_MAX];
  sim_camera_path(argv[1], dev, sizeof dev);
  // Only the erases count as flash traffic (when the trace is on at all):
  // the opening and the bad-block queries of this program stay out of it.
  const int traced = sim_trace_enable(0);
  int fd = plat_open(dev, O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "flash_erase: %s: %s\n", dev, strerror(errno));
    sim_trace_enable(traced);
    return 1;
  }
  plat_mtd_info info{};
  int status = 0;
  if (plat_mtd_getinfo(fd, &info) != 0 || info.erasesize == 0) {
    fprintf(stderr, "flash_erase: %s: unable to get MTD device info\n", dev);
    status = 1;
  } else if (start % info.erasesize != 0 || start >= info.size) {
    fprintf(stderr, "flash_erase: %s: start 0x%llx is not an erase block inside the device\n", dev, start);
    status = 1;
  }
  unsigned long long blocks = status == 0 ? (info.size - start) / info.erasesize : 0;
  if (count != 0 && count < blocks) blocks = count;
  for (unsigned long long i = 0; i < blocks; i++) {
    unsigned long long at = start + i * info.erasesize;
    int bad = mtd_is_nand(info.type) ? plat_mtd_getbadblock(fd, static_cast<int64_t>(at)) : 0;
    if (bad < 0) {
      fprintf(stderr, "flash_erase: %s: MTD get bad block failed: %s\n", dev, strerror(errno));
      status = 1;
      break;
    }
    if (bad > 0) {
      // The camera's flash_erase words it so.
      printf("flash_erase: Skipping bad block at %08llx\n", at);
      continue;
    }
    sim_trace_enable(traced);
    const int erased = plat_mtd_erase(fd, static_cast<uint32_t>(at), info.erasesize);
    sim_trace_enable(0);
    if (erased != 0) {
      fprintf(stderr, "flash_erase: %s: MTD Erase failure: %s\n", dev, strerror(errno));
      status = 1;
      break;
    }
  }
  plat_close(fd);
  sim_trace_enable(traced);
  return status;
}
