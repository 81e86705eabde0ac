// What the simulated camera knows about the descriptors opened through
// plat_open: the camera path, the kind of node and, for MTD nodes, the
// folder of their sysfs files and what was last read from it.
#include "sim/sim_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

sim_fd *g_fds = nullptr;
size_t g_fd_cap = 0;

// Releases what one entry holds.
void fd_release(sim_fd *e) {
  free(e->path);
  free(e->bad);
  sim_clean_release(e);
  if (e->sysdir >= 0) close(e->sysdir);
  *e = sim_fd{};
}

}  // namespace

sim_fd *sim_fd_get(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= g_fd_cap || g_fds[fd].path == nullptr) return nullptr;
  return &g_fds[fd];
}

void sim_fd_add(int fd, const char *camera_path, sim_kind kind) {
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= g_fd_cap) {
    size_t cap = g_fd_cap == 0 ? 64 : g_fd_cap;
    while (cap <= static_cast<size_t>(fd)) cap *= 2;
    sim_fd *grown = static_cast<sim_fd *>(realloc(g_fds, cap * sizeof *g_fds));
    if (grown == nullptr) return;  // untracked: behaves as a plain file
    for (size_t i = g_fd_cap; i < cap; i++) grown[i] = sim_fd{};
    g_fds = grown;
    g_fd_cap = cap;
  }
  sim_fd *e = &g_fds[fd];
  fd_release(e);
  e->path = strdup(camera_path);
  e->kind = kind;
  if (kind == SIM_MTD) {
    char dir[PATH_MAX];
    char rel[64];
    snprintf(rel, sizeof rel, "/sys/class/mtd/%s", camera_path + 5);
    if (sim_under_root(rel, dir, sizeof dir) == 0) {
      e->sysdir = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (e->sysdir >= 0) sim_watch_folder(dir);
    }
  }
}

void sim_fd_drop(int fd) {
  sim_fd *e = sim_fd_get(fd);
  if (e != nullptr) fd_release(e);
}

void sim_fds_clear(void) {
  for (size_t i = 0; i < g_fd_cap; i++) fd_release(&g_fds[i]);
  free(g_fds);
  g_fds = nullptr;
  g_fd_cap = 0;
}
