// Stand-ins for the camera's programs in a simulated camera, one binary
// chosen by the name it runs under:
//   flash_erase DEV START COUNT  erases COUNT erase blocks (0: to the end of
//                                the device) from byte START, block by block
//                                through the sim, skipping bad blocks;
//   reboot, killall, ubidetach, lsof
//                                record their command line in the trace and
//                                do nothing else;
//   sync                         flushes the file system that holds the
//                                sim camera, not every one of the machine.
#include "platform/platform.h"
#include "platform/sim.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool parse_u64(const char *text, unsigned long long *out) {
  char *end = nullptr;
  errno = 0;
  *out = strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

int flash_erase(int argc, char **argv) {
  unsigned long long start = 0, count = 0;
  if (argc != 4 || !parse_u64(argv[2], &start) || !parse_u64(argv[3], &count)) {
    fprintf(stderr, "usage: flash_erase DEVICE START COUNT\n");
    return 1;
  }
  char dev[PATH_MAX];
  sim_camera_path(argv[1], dev, sizeof dev);
  // Only the erases count as flash traffic: the opening and the bad-block
  // queries of this program stay out of the trace.
  sim_trace_enable(0);
  int fd = plat_open(dev, O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "flash_erase: %s: %s\n", dev, strerror(errno));
    return 1;
  }
  plat_mtd_info info{};
  if (plat_mtd_getinfo(fd, &info) != 0 || info.erasesize == 0) {
    fprintf(stderr, "flash_erase: %s: unable to get MTD device info\n", dev);
    plat_close(fd);
    return 1;
  }
  if (start % info.erasesize != 0 || start >= info.size) {
    fprintf(stderr, "flash_erase: %s: start 0x%llx is not an erase block inside the device\n", dev, start);
    plat_close(fd);
    return 1;
  }
  unsigned long long blocks = (info.size - start) / info.erasesize;
  if (count != 0 && count < blocks) blocks = count;
  int status = 0;
  for (unsigned long long i = 0; i < blocks; i++) {
    unsigned long long at = start + i * info.erasesize;
    sim_trace_enable(0);
    int bad = info.type == 4 || info.type == 8 ? plat_mtd_getbadblock(fd, static_cast<int64_t>(at)) : 0;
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
    sim_trace_enable(1);
    if (plat_mtd_erase(fd, static_cast<uint32_t>(at), info.erasesize) != 0) {
      fprintf(stderr, "flash_erase: %s: MTD Erase failure: %s\n", dev, strerror(errno));
      status = 1;
      break;
    }
  }
  sim_trace_enable(0);
  plat_close(fd);
  return status;
}

// The command line as one trace line, with paths under the sim root shown
// as the camera's paths.
int record_only(int argc, char **argv) {
  char line[4096];
  size_t used = 0;
  for (int i = 0; i < argc && used < sizeof line; i++) {
    char arg[PATH_MAX];
    sim_camera_path(i == 0 ? base_name(argv[0]) : argv[i], arg, sizeof arg);
    int n = snprintf(line + used, sizeof line - used, "%s%s", i == 0 ? "" : " ", arg);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
  sim_trace_text(line);
  return 0;
}

// The camera's sync flushes its flash file systems; the sim camera's
// flash is the file system holding DIR.
int sync_root(void) {
  if (sim_root()[0] == '\0') {  // the host's own root
    sync();
    return 0;
  }
  int fd = open(sim_root(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) {
    perror("sync");
    if (fd >= 0) close(fd);
    return 1;
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (sim_init_companion() != 0) return 2;
  if (!plat_sim_active()) {
    // Never let a stand-in act on the host's own devices.
    fprintf(stderr, "upfw-sim-standin: UPFW_SIM_ROOT is not set: not in a simulated camera\n");
    return 2;
  }
  const char *name = base_name(argv[0]);
  if (strcmp(name, "flash_erase") == 0) return flash_erase(argc, argv);
  if (strcmp(name, "reboot") == 0 || strcmp(name, "killall") == 0 || strcmp(name, "ubidetach") == 0 ||
      strcmp(name, "lsof") == 0)
    return record_only(argc, argv);
  if (strcmp(name, "sync") == 0) return sync_root();
  fprintf(stderr, "upfw-sim-standin: run me as flash_erase, reboot, killall, ubidetach, lsof or sync\n");
  return 1;
}
