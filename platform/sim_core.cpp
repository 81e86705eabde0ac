// The simulated camera's core: the sim root and path resolution, the
// descriptor table, the trace, the fault list and power cuts.
#include "platform/sim.h"
#include "platform/sim_internal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct fault_line {
  sim_op op;
  char *path;
  unsigned long nth;  // 0: every one
  unsigned long seen;
};

char g_root[PATH_MAX];
size_t g_root_len = 0;
char g_cut_path[PATH_MAX];
int g_trace_fd = -1;
pid_t g_tool_pid = 0;

// Change notices for the folders whose files the sim reads.
int g_notify_fd = -1;
int g_sim_wd = -1;
uint64_t g_gen = 1;
uint64_t g_cut_gen = 0;  // generation at which power_cut_after was found missing

sim_fd *g_fds = nullptr;
size_t g_fd_cap = 0;

fault_line *g_faults = nullptr;
size_t g_fault_count = 0;

const char *const k_op_names[OP_COUNT] = {"open", "getinfo", "badblock", "erase", "write",
                                          "read", "close", "i2cread", "mmap"};

void faults_clear() {
  for (size_t i = 0; i < g_fault_count; i++) free(g_faults[i].path);
  free(g_faults);
  g_faults = nullptr;
  g_fault_count = 0;
}

// Reads DIR/sim/faults: lines "<op> <path> <n|*>". Lines that do not parse
// are ignored.
void faults_load() {
  char path[PATH_MAX];
  if (sim_under_root("/sim/faults", path, sizeof path) != 0) return;
  FILE *f = fopen(path, "re");
  if (f == nullptr) return;
  char line[PATH_MAX + 64];
  while (fgets(line, sizeof line, f) != nullptr) {
    char op[16], fpath[PATH_MAX], n[24];
    if (sscanf(line, "%15s %4095s %23s", op, fpath, n) != 3 || op[0] == '#') continue;
    int opi = -1;
    for (int i = 0; i < OP_COUNT; i++)
      if (strcmp(op, k_op_names[i]) == 0) opi = i;
    unsigned long nth = 0;
    if (strcmp(n, "*") != 0) {
      char *end = nullptr;
      nth = strtoul(n, &end, 10);
      if (*end != '\0' || nth == 0) opi = -1;
    }
    if (opi < 0) continue;
    fault_line *grown = static_cast<fault_line *>(realloc(g_faults, (g_fault_count + 1) * sizeof *g_faults));
    char *copy = strdup(fpath);
    if (grown == nullptr || copy == nullptr) {
      if (grown != nullptr) g_faults = grown;
      free(copy);
      break;
    }
    g_faults = grown;
    g_faults[g_fault_count++] = fault_line{static_cast<sim_op>(opi), copy, nth, 0};
  }
  fclose(f);
}

void fds_clear() {
  for (size_t i = 0; i < g_fd_cap; i++) {
    free(g_fds[i].path);
    free(g_fds[i].bad);
    if (g_fds[i].sysdir >= 0) close(g_fds[i].sysdir);
  }
  free(g_fds);
  g_fds = nullptr;
  g_fd_cap = 0;
}

}  // namespace

int g_sim_trace_on = 1;

const char *sim_root_path(void) { return g_root; }
size_t sim_root_len(void) { return g_root_len; }
const char *sim_root(void) { return g_root; }

int sim_under_root(const char *rel, char *buf, size_t size) {
  size_t n = strlen(rel);
  if (g_root_len + n + 1 > size) {
    errno = ENAMETOOLONG;
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  memcpy(buf, g_root, g_root_len);
  memcpy(buf + g_root_len, rel, n + 1);
  return 0;
}

const char *sim_resolve(const char *path, char *buf, size_t size) {
  if (path[0] != '/' || plat_is_literal_path(path)) {
    snprintf(buf, size, "%s", path);
  } else {
    snprintf(buf, size, "%s%s", g_root, path);
  }
  return buf;
}

const char *sim_camera_path(const char *resolved, char *buf, size_t size) {
  if (g_root_len > 0 && strncmp(resolved, g_root, g_root_len) == 0 && resolved[g_root_len] == '/') {
    snprintf(buf, size, "%s", resolved + g_root_len);
  } else {
    snprintf(buf, size, "%s", resolved);
  }
  return buf;
}

sim_kind sim_kind_of(const char *p) {
  if (strncmp(p, "/dev/mtd", 8) == 0 && p[8] != '\0') {
    for (const char *c = p + 8; *c != '\0'; c++)
      if (*c < '0' || *c > '9') return SIM_PLAIN;
    return SIM_MTD;
  }
  if (strncmp(p, "/dev/i2c-", 9) == 0) return SIM_I2C;
  if (strcmp(p, "/dev/mem") == 0) return SIM_MEM;
  return SIM_PLAIN;
}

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
  free(e->path);
  if (e->sysdir >= 0) close(e->sysdir);
  free(e->bad);
  *e = sim_fd{};
  e->path = strdup(camera_path);
  e->kind = kind;
  if (kind == SIM_MTD) {
    char dir[PATH_MAX];
    char rel[64];
    snprintf(rel, sizeof rel, "/sys/class/mtd/%s", camera_path + 5);
    if (sim_under_root(rel, dir, sizeof dir) == 0) {
      e->sysdir = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (e->sysdir >= 0 && g_notify_fd >= 0 &&
          inotify_add_watch(g_notify_fd, dir, IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        // Without a watch on this folder nothing of it may be kept.
        close(g_notify_fd);
        g_notify_fd = -1;
      }
    }
  }
}

void sim_fd_drop(int fd) {
  sim_fd *e = sim_fd_get(fd);
  if (e == nullptr) return;
  free(e->path);
  free(e->bad);
  if (e->sysdir >= 0) close(e->sysdir);
  *e = sim_fd{};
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
      close(g_notify_fd);
      g_notify_fd = -1;
      return ++g_gen;
    }
  }
  return g_gen;
}

int sim_fault(sim_op op, const char *camera_path) {
  int hit = 0;
  for (size_t i = 0; i < g_fault_count; i++) {
    fault_line *f = &g_faults[i];
    if (f->op != op || strcmp(f->path, camera_path) != 0) continue;
    f->seen++;
    if (f->nth == 0 || f->nth == f->seen) hit = 1;
  }
  return hit;
}

int sim_trace_enable(int on) {
  sim_trace_flush();
  int was = g_sim_trace_on;
  g_sim_trace_on = on != 0;
  return was;
}

static void trace_write(const char *text, size_t n) {
  if (g_trace_fd < 0) {
    char path[PATH_MAX];
    if (sim_under_root("/sim", path, sizeof path) != 0) return;
    mkdir(path, 0755);  // the file and its folder are made when missing
    if (sim_under_root("/sim/trace.log", path, sizeof path) != 0) return;
    g_trace_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_trace_fd < 0) return;
  }
  ssize_t w = write(g_trace_fd, text, n);
  (void)w;  // a trace that cannot be written must not change the tool's behaviour
}

// Lines of flash reads and writes wait here, so that a page costs no
// system call of its own for the trace; any other operation, a close, a
// command, a power cut and the end of the process put them out first.
static char g_held[65536];
static size_t g_held_len = 0;

static void flush_at_exit(void) { sim_trace_flush(); }

void sim_trace_flush(void) {
  if (g_held_len == 0) return;
  trace_write(g_held, g_held_len);
  g_held_len = 0;
}

static void trace_vline(bool hold, const char *fmt, va_list ap) {
  if (!g_sim_trace_on || g_root_len == 0) return;
  char line[8192];
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
  line[len++] = '\n';
  if (!hold) {
    sim_trace_flush();
    trace_write(line, len);
    return;
  }
  if (g_held_len + len > sizeof g_held) sim_trace_flush();
  memcpy(g_held + g_held_len, line, len);
  g_held_len += len;
}

void sim_trace(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  trace_vline(false, fmt, ap);
  va_end(ap);
}

void sim_trace_held(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  trace_vline(true, fmt, ap);
  va_end(ap);
}

void sim_trace_text(const char *text) { sim_trace("%s", text); }

const char *sim_fail_text(int err) {
  switch (err) {
    case 0: return "";
    case EIO: return " failed EIO";
    case EINVAL: return " failed EINVAL";
    case ENOENT: return " failed ENOENT";
    case EBUSY: return " failed EBUSY";
    case EACCES: return " failed EACCES";
    case EPERM: return " failed EPERM";
    case ENOSPC: return " failed ENOSPC";
    case ENOTTY: return " failed ENOTTY";
    case EBADF: return " failed EBADF";
    case EROFS: return " failed EROFS";
    case ENODEV: return " failed ENODEV";
    case ENOTDIR: return " failed ENOTDIR";
    case EISDIR: return " failed EISDIR";
    case EEXIST: return " failed EEXIST";
    case ENAMETOOLONG: return " failed ENAMETOOLONG";
    case ENOMEM: return " failed ENOMEM";
    default: return " failed EOTHER";
  }
}

// ---- power cuts ------------------------------------------------------------------

int sim_power_tick(void) {
  // A missing count stays missing until something changes in DIR/sim (the
  // operation that calls this has just taken in the change notices).
  uint64_t gen = g_notify_fd >= 0 ? g_gen : ++g_gen;
  if (g_cut_gen == gen) return 0;
  int fd = open(g_cut_path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    g_cut_gen = gen;
    return 0;
  }
  char buf[32];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  int cut = 0;
  if (n > 0) {
    buf[n] = '\0';
    char *end = nullptr;
    long v = strtol(buf, &end, 10);
    if (end != buf) {
      char out[32];
      int len = 0;
      if (v > 0) len = snprintf(out, sizeof out, "%ld\n", v - 1);
      if (v == 0) {
        len = snprintf(out, sizeof out, "-1\n");
        cut = 1;
      }
      if (len > 0) {
        ssize_t w = pwrite(fd, out, static_cast<size_t>(len), 0);
        if (w == len) {
          int t = ftruncate(fd, len);
          (void)t;
        }
      }
    }
  }
  close(fd);
  return cut;
}

namespace {

// Every process on the machine with its parent and whether its environment
// carries this tool's mark (UPFW_SIM_TOOL_PID=<tool>): the mark also finds
// the processes that a shell put in the background and left to init.
struct proc_entry {
  pid_t pid, ppid;
  int marked;
};

int env_marked(pid_t pid, const char *mark, size_t mark_len) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char env[65536];
  ssize_t n = read(fd, env, sizeof env - 1);
  close(fd);
  if (n <= 0) return 0;
  env[n] = '\0';
  for (ssize_t i = 0; i < n;) {
    if (strncmp(env + i, mark, mark_len) == 0 && env[i + static_cast<ssize_t>(mark_len)] == '\0') return 1;
    i += static_cast<ssize_t>(strlen(env + i)) + 1;
  }
  return 0;
}

size_t scan_procs(proc_entry *list, size_t cap, const char *mark, size_t mark_len) {
  DIR *d = opendir("/proc");
  if (d == nullptr) return 0;
  size_t count = 0;
  while (dirent *de = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(de->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || count == cap) continue;
    char path[64], stat_text[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = read(fd, stat_text, sizeof stat_text - 1);
    close(fd);
    if (n <= 0) continue;
    stat_text[n] = '\0';
    const char *rp = strrchr(stat_text, ')');  // the name may hold blanks and parentheses
    char state = 0;
    int ppid = 0;
    if (rp == nullptr || sscanf(rp + 1, " %c %d", &state, &ppid) != 2) continue;
    list[count++] = proc_entry{static_cast<pid_t>(pid), static_cast<pid_t>(ppid),
                               env_marked(static_cast<pid_t>(pid), mark, mark_len)};
  }
  closedir(d);
  return count;
}

// SIGKILLs every descendant of `tool` and every process carrying its mark,
// except this process and the tool itself.
void kill_started_by(pid_t tool) {
  static proc_entry procs[8192];
  static unsigned char doomed[8192];
  char mark[48];
  int mark_len = snprintf(mark, sizeof mark, "UPFW_SIM_TOOL_PID=%d", static_cast<int>(tool));
  pid_t self = getpid();
  for (int round = 0; round < 3; round++) {  // again, for any child forked meanwhile
    size_t n = scan_procs(procs, sizeof procs / sizeof procs[0], mark, static_cast<size_t>(mark_len));
    for (size_t i = 0; i < n; i++) doomed[i] = static_cast<unsigned char>(procs[i].marked || procs[i].ppid == tool);
    for (int changed = 1; changed;) {
      changed = 0;
      for (size_t i = 0; i < n; i++) {
        if (doomed[i]) continue;
        for (size_t j = 0; j < n; j++) {
          if (doomed[j] && procs[j].pid == procs[i].ppid) {
            doomed[i] = 1;
            changed = 1;
            break;
          }
        }
      }
    }
    for (size_t i = 0; i < n; i++) {
      if (doomed[i] && procs[i].pid != self && procs[i].pid != tool && procs[i].pid > 1) kill(procs[i].pid, SIGKILL);
    }
  }
}

}  // namespace

void sim_power_die(void) {
  sim_trace_flush();
  pid_t self = getpid();
  pid_t tool = g_tool_pid > 1 ? g_tool_pid : self;
  // Freeze the tool first: it must not see a child die and carry on.
  if (tool != self) kill(tool, SIGSTOP);
  kill_started_by(tool);
  if (tool != self) kill(tool, SIGKILL);
  kill(self, SIGKILL);
  _exit(137);
}

// ---- start -------------------------------------------------------------------------

// Watches DIR/sim (the power-cut count) and DIR/dev (device lengths); the
// MTD folders are added as their nodes are opened. Without notices the sim
// reads everything at every operation.
static void start_notices(void) {
  char dir[PATH_MAX];
  g_notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_notify_fd < 0) return;
  const uint32_t changes = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF;
  if (sim_under_root("/sim", dir, sizeof dir) == 0) {
    mkdir(dir, 0755);
    // Writers of power_cut_after close it, which is noticed; the trace's
    // own growth is not.
    g_sim_wd = inotify_add_watch(g_notify_fd, dir, changes);
  }
  int dev_wd = sim_under_root("/dev", dir, sizeof dir) == 0 ? inotify_add_watch(g_notify_fd, dir, changes) : -1;
  if (g_sim_wd < 0 || dev_wd < 0) {
    close(g_notify_fd);
    g_notify_fd = -1;
  }
}

int sim_start(int companion) {
  sim_stop();
  const char *env = getenv("UPFW_SIM_ROOT");
  if (env == nullptr) return 0;
  struct stat st{};
  char real[PATH_MAX];
  if (env[0] == '\0' || stat(env, &st) != 0 || !S_ISDIR(st.st_mode) || realpath(env, real) == nullptr) {
    fprintf(stderr, "UPFW_SIM_ROOT=%s is not a directory: no simulated camera there\n", env);
    return -1;
  }
  size_t n = strlen(real);
  while (n > 1 && real[n - 1] == '/') real[--n] = '\0';
  if (n == 1) n = 0;  // the host's own root: paths stay as they are
  memcpy(g_root, real, n);
  g_root[n] = '\0';
  g_root_len = n;
  // The commands that the tool runs see the same (absolute) root.
  setenv("UPFW_SIM_ROOT", n > 0 ? g_root : "/", 1);
  if (sim_under_root("/sim/power_cut_after", g_cut_path, sizeof g_cut_path) != 0) g_cut_path[0] = '\0';
  start_notices();
  static bool exit_hook = false;
  if (!exit_hook) exit_hook = atexit(flush_at_exit) == 0;
  g_sim_trace_on = 1;
  const char *tool = getenv("UPFW_SIM_TOOL_PID");
  if (companion) {
    g_tool_pid = tool != nullptr ? static_cast<pid_t>(atoi(tool)) : getpid();
  } else {
    g_tool_pid = getpid();
    char pid_text[24];
    snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(g_tool_pid));
    setenv("UPFW_SIM_TOOL_PID", pid_text, 1);
    faults_load();
  }
  return 1;
}

void sim_stop(void) {
  sim_trace_flush();
  if (g_notify_fd >= 0) close(g_notify_fd);
  g_notify_fd = -1;
  g_sim_wd = -1;
  g_cut_gen = 0;
  g_gen++;
  if (g_trace_fd >= 0) close(g_trace_fd);
  g_trace_fd = -1;
  faults_clear();
  fds_clear();
  g_root[0] = '\0';
  g_root_len = 0;
}
