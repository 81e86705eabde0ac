// Signals of the install and the one-run lock: what the update does with
// a closed progress pipe, a dropped ssh session, Ctrl-C or a shutdown's
// SIGTERM, and the flock that keeps a second run from changing the camera
// while one is at work. The same real calls in the device build and the
// sim: they concern only this process (the lock's path is resolved as every
// camera path is).
#include "platform/platform_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#ifdef UPFW_SIM
#include "sim/sim.h"
#endif

namespace {

volatile sig_atomic_t g_stop = 0;  // the first stop signal caught
int g_depth = 0;                   // holds in force
sigset_t g_before;                 // the mask before the outermost hold

void on_stop(int sig) {
  if (g_stop == 0) g_stop = sig;
}

void on_pipe(int) {}

const int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

void stop_set(sigset_t *set) {
  sigemptyset(set);
  for (int sig : kStopSignals) sigaddset(set, sig);
}

void catch_signal(int sig, void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void plat_stop_catch(void) {
  catch_signal(SIGPIPE, on_pipe);
  for (int sig : kStopSignals) catch_signal(sig, on_stop);
}

void plat_stop_hold(void) {
  if (g_depth++ != 0) return;
  sigset_t set;
  stop_set(&set);
  sigprocmask(SIG_BLOCK, &set, &g_before);
}

void plat_stop_release(void) {
  if (g_depth == 0 || --g_depth != 0) return;
  // Only what the outermost hold blocked is let through: a signal that
  // was blocked before it stays blocked.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals)
    if (sigismember(&g_before, sig) != 1) sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int plat_stop_requested(void) { return g_depth > 0 ? 0 : static_cast<int>(g_stop); }

int plat_stop_held(void) { return g_depth > 0; }

int plat_lock_file(const char *path) {
  char real[PATH_MAX];
  plat_path(path, real, sizeof real);
#ifdef UPFW_SIM
  // The camera's /run is always there (a tmpfs from its start); a sim root
  // made before the lock existed lacks it.
  if (plat_sim_active()) {
    char folder[PATH_MAX];
    memcpy(folder, real, sizeof folder);
    char *slash = strrchr(folder, '/');
    if (slash != nullptr && slash != folder) {
      *slash = '\0';
      const int saved = errno;
      if (mkdir(folder, 0755) != 0) errno = saved;
    }
  }
#endif
  int fd = open(real, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // Kept at 100 or above: out of the way of the small numbers a caller
  // hands over (--progress-fd 3) and of the numbers the tool's other files
  // get, which stay as they were without the lock.
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 100);
  if (high >= 0) {
    close(fd);
    fd = high;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}
