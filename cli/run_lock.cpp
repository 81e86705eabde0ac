// One run at a time changes the camera: an install, an extraction, a bank
// switch, --mark-good and the setting options each rewrite flash or the
// boot environment, and two at once would undo each other's work (one
// install rewriting the bank the other is reading back). They take an
// exclusive flock on one file before anything else; the kernel lets go of
// it when the process ends, so a crash or a power cut never leaves it
// behind. --check, --show, -l, -v and --help run without it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "platform/platform.h"

const char *const upfw_lock_path = "/run/update.lock";

// The lock's descriptor, open until the process ends; -1 when none.
static int g_lock_fd = -1;

bool cli_is_lock_fd(int fd) { return fd >= 0 && fd == g_lock_fd; }

int cli_take_lock(void) {
  if (!cli.exclusive) return 0;
  g_lock_fd = plat_lock_file(upfw_lock_path);
  if (g_lock_fd >= 0) return 0;
  if (errno == EWOULDBLOCK) {
    fprintf(stderr, "Another update is running (it holds %s): nothing done, try again when it has ended\n",
            upfw_lock_path);
    return CLI_BUSY;
  }
  fprintf(stderr, "Cannot open %s (%s): this run is not serialised with others\n", upfw_lock_path,
          strerror(errno));
  return 0;
}
