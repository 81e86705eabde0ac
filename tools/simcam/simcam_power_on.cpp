// Powering the sim camera on until a bank comes up: each power-on is one
// simulated boot; in the bank that came up the start-up scripts' line runs
// (update --mark-good, the tool next to this program unless named).
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "common/strbuf.h"
#include "tools/simcam/simcam_internal.h"

using namespace simcam;

namespace {

// The update tool beside this program's own file.
int sibling_update(char *out, size_t size) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  char *slash = strrchr(self, '/');
  if (slash == nullptr) return -1;
  *slash = '\0';
  return snprintf(out, size, "%s/update", self) < static_cast<int>(size) ? 0 : -1;
}

// Runs `update --mark-good` on the camera in dir and waits for it. Its exit
// status, or -1 when it could not run; a power cut that killed it (the
// camera lost power) ends this program the same way.
int mark_good(const char *dir, const char *update) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("UPFW_SIM_ROOT", dir, 1);
    execl(update, "update", "--mark-good", static_cast<char *>(nullptr));
    fprintf(stderr, "upfw-simcam: cannot run %s\n", update);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    printf("power lost during update --mark-good\n");
    fflush(stdout);
    kill(getpid(), SIGKILL);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int simcam_power_on(const char *dir, const char *const *images, int image_count, const simcam_power_opt &p) {
  char update[PATH_MAX];
  if (p.update != nullptr) str_copy(update, sizeof update, p.update);
  else if (sibling_update(update, sizeof update) != 0) {
    fail("cannot find the update tool beside upfw-simcam (use --update)");
    return SIMCAM_BOOT_ERROR;
  }
  for (int n = 1; n <= p.max_power_ons; n++) {
    if (!p.quiet) printf("power-on %d\n", n);
    fflush(stdout);
    const simcam_boot_status st = simcam_boot(dir, images, image_count, p.quiet);
    if (st == SIMCAM_BOOT_ERROR) return st;
    if (st != SIMCAM_BOOTABLE) continue;
    const int rc = mark_good(dir, update);
    if (rc != 0) {
      fail("update --mark-good ended with status %d", rc);
      return SIMCAM_BOOT_ERROR;
    }
    return SIMCAM_BOOTABLE;
  }
  if (!p.quiet) printf("no bank came up in %d power-ons\n", p.max_power_ons);
  return SIMCAM_NOT_BOOTABLE;
}
