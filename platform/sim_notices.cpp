// Change notices for the folders whose files the simulated camera reads
// (DIR/sim, DIR/dev and the sysfs folder of every open MTD node). While the
// kernel reports no change there, the sim may keep what it read; without
// notices everything is read afresh at every operation.
#include "platform/sim_internal.h"

#include <climits>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_notify_fd = -1;
int g_sim_wd = -1;
uint64_t g_gen = 1;

constexpr uint32_t k_changes = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF;

void notices_off(void) {
  close(g_notify_fd);
  g_notify_fd = -1;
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
  int dev_wd = sim_under_root("/dev", dir, sizeof dir) == 0 ? inotify_add_watch(g_notify_fd, dir, k_changes) : -1;
  if (g_sim_wd < 0 || dev_wd < 0) notices_off();
}

void sim_notices_stop(void) {
  if (g_notify_fd >= 0) close(g_notify_fd);
  g_notify_fd = -1;
  g_sim_wd = -1;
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

uint64_t sim_generation(void) { return g_notify_fd >= 0 ? g_gen : ++g_gen; }
