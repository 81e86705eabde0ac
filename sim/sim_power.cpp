// Power cuts of the simulated camera: DIR/sim/power_cut_after counts down
// the flash-changing operations; at the one that finds 0 the power goes,
// and the tool with every process it started dies at once.
#include "sim/sim_internal.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

char g_cut_path[PATH_MAX];
uint64_t g_cut_gen = 0;  // generation at which power_cut_after was found missing
pid_t g_tool_pid = 0;

}  // namespace

void sim_power_start(pid_t tool) {
  g_tool_pid = tool;
  g_cut_gen = 0;
  if (sim_under_root("/sim/power_cut_after", g_cut_path, sizeof g_cut_path) != 0) g_cut_path[0] = '\0';
}

int sim_power_tick(void) {
  // A missing count stays missing until something changes in DIR/sim (the
  // operation that calls this has just taken in the change notices).
  uint64_t gen = sim_generation();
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
