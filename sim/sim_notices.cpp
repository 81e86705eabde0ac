// Change notices for the folders whose files the simulated camera reads
// (DIR/sim, DIR/dev and the sysfs folder of every open MTD node). While the
// kernel reports no change there, the sim may keep what it read; without
// notices everything is read afresh at every operation.
//
// The notices cost nothing per operation while nothing changes: the kernel
// raises SIGIO when it queues one (the descriptor is in O_ASYNC mode), the
// handler only sets a flag, and the queue is read when the flag is up. A
// change made before an operation starts has raised the signal by then, and
// the signal is taken on the way back from the very system call (a wait, a
// close, a write) through which the tool learned of that change.
#include "sim/sim_internal.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_notify_fd = -1;
int g_sim_wd = -1;
uint64_t g_gen = 1;
volatile sig_atomic_t g_noticed = 1;  // a notice may be waiting in the queue
struct sigaction g_old_sigio;
bool g_sigio_taken = false;

constexpr uint32_t k_changes = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF;

void on_notice(int) { g_noticed = 1; }

void notices_off(void) {
  if (g_notify_fd >= 0) close(g_notify_fd);
  g_notify_fd = -1;
  g_sim_wd = -1;
  if (g_sigio_taken) sigaction(SIGIO, &g_old_sigio, nullptr);
  g_sigio_taken = false;
}

// A child forked without exec shares the queue, whose signals go to the
// parent: it reads everything afresh instead.
void after_fork_in_child(void) {
  if (g_notify_fd < 0) return;
  notices_off();
  g_gen++;
}

// Asks for SIGIO on every queued notice; false when it cannot be had.
bool signal_on_notice(void) {
  static bool fork_hook = false;
  if (!fork_hook) fork_hook = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  if (!fork_hook) return false;
  // A process that holds SIGIO blocked would never hear of a change.
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGIO)) return false;
  struct sigaction sa {};
  sa.sa_handler = on_notice;
  sa.sa_flags = SA_RESTART;  // the tool's system calls go on as if nothing came
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGIO, &sa, &g_old_sigio) != 0) return false;
  g_sigio_taken = true;
  g_noticed = 1;
  return fcntl(g_notify_fd, F_SETOWN, getpid()) == 0 &&
         fcntl(g_notify_fd, F_SETFL, O_NONBLOCK | O_ASYNC) == 0;
}

}  // namespace

void sim_notices_start(void) {
  char dir[PATH_MAX];
  g_notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_notify_fd < 0) return;
  if (sim_under_root("/sim", dir, sizeof dir) == 0) {
    mkdir(dir, 0755);
    // Writers of power_cut_after close it, which is noticed; the trace's
    // own growth is not.
    g_sim_wd = inotify_add_watch(g_notify_fd, dir, k_changes);
  }
  // Opens in DIR/dev are noticed too: a process that opens a device file
  // may write it before it closes it (sim_program.cpp).
  int dev_wd =
      sim_under_root("/dev", dir, sizeof dir) == 0 ? inotify_add_watch(g_notify_fd, dir, IN_OPEN | k_changes) : -1;
  if (g_sim_wd < 0 || dev_wd < 0 || !signal_on_notice()) notices_off();
}

void sim_notices_stop(void) {
  notices_off();
  g_gen++;
}

void sim_watch_folder(const char *dir) {
  if (g_notify_fd < 0) return;
  if (inotify_add_watch(g_notify_fd, dir, IN_MODIFY | k_changes) < 0) {
    // Without a watch on this folder nothing of it may be kept.
    notices_off();
  }
}

uint64_t sim_refresh(void) {
  if (g_notify_fd < 0) return ++g_gen;
  if (!g_noticed) return g_gen;
  g_noticed = 0;  // before the read: a notice queued meanwhile raises it again
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = read(g_notify_fd, buf, sizeof buf)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const inotify_event *ev = reinterpret_cast<const inotify_event *>(buf + at);
      // The trace's own growth changes nothing that the sim reads.
      if (!(ev->wd == g_sim_wd && ev->len > 0 && strcmp(ev->name, "trace.log") == 0)) g_gen++;
      // A watched folder went away (or notices were lost): a folder made in
      // its place would go unnoticed, so read everything afresh from now on.
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) n = -2;
      at += static_cast<ssize_t>(sizeof *ev + ev->len);
    }
    if (n == -2) {
      notices_off();
      return ++g_gen;
    }
  }
  return g_gen;
}

bool sim_notices_on(void) { return g_notify_fd >= 0; }

uint64_t sim_generation(void) { return g_notify_fd >= 0 ? g_gen : ++g_gen; }
