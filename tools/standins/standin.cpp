// Stand-ins for the camera's programs in a simulated camera, one binary
// chosen by the name it runs under:
//   flash_erase DEV START COUNT  the sim's flash_erase program (see
//                                sim_flash_erase_program in sim/sim.h);
//   reboot, killall, ubidetach, lsof
//                                record their command line in the trace and
//                                do nothing else;
//   sync                         flushes the file system that holds the
//                                sim camera, not every one of the machine.
#include "platform/platform.h"
#include "sim/sim.h"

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
  if (strcmp(name, "flash_erase") == 0) return sim_flash_erase_program(argc, argv);
  if (strcmp(name, "reboot") == 0 || strcmp(name, "killall") == 0 || strcmp(name, "ubidetach") == 0 ||
      strcmp(name, "lsof") == 0)
    return record_only(argc, argv);
  if (strcmp(name, "sync") == 0) return sync_root();
  fprintf(stderr, "upfw-sim-standin: run me as flash_erase, reboot, killall, ubidetach, lsof or sync\n");
  return 1;
}
