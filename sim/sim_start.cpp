// Starting and stopping the simulated camera: the root from UPFW_SIM_ROOT,
// the change notices, the trace, the power-cut count and, for the tool's
// own process, its mark and the fault list.
#include "sim/sim_internal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Benchmarks only: UPFW_SIM_PEAK_RSS=FILE makes the tool's own process
// write its peak resident memory in KiB there when it exits (the programs
// it starts are not counted).
void write_peak_rss(void) {
  const char *file = getenv("UPFW_SIM_PEAK_RSS");
  rusage ru{};
  if (file == nullptr || getrusage(RUSAGE_SELF, &ru) != 0) return;
  FILE *f = fopen(file, "we");
  if (f == nullptr) return;
  fprintf(f, "%ld\n", ru.ru_maxrss);
  fclose(f);
}

}  // namespace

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
  // The camera's commands find their programs through PATH, whose entries a
  // ':' separates: a root holding one would put folders outside the camera
  // on that PATH.
  if (strchr(real, ':') != nullptr) {
    fprintf(stderr, "UPFW_SIM_ROOT=%s holds a ':', which would split the camera's PATH: no simulated camera there\n",
            env);
    return -1;
  }
  size_t n = strlen(real);
  while (n > 1 && real[n - 1] == '/') real[--n] = '\0';
  if (n == 1) n = 0;  // the host's own root: paths stay as they are
  sim_set_root(real, n);
  // The commands that the tool runs see the same (absolute) root.
  setenv("UPFW_SIM_ROOT", n > 0 ? sim_root_path() : "/", 1);
  pid_t tool;
  if (companion) {
    const char *mark = getenv("UPFW_SIM_TOOL_PID");
    tool = mark != nullptr ? static_cast<pid_t>(atoi(mark)) : getpid();
  } else {
    tool = getpid();
  }
  sim_power_start(tool);
  sim_notices_start();
  sim_trace_start();
  if (!companion) {
    char pid_text[24];
    snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(tool));
    setenv("UPFW_SIM_TOOL_PID", pid_text, 1);
    sim_faults_load();
    static bool rss_hook = false;
    if (!rss_hook && getenv("UPFW_SIM_PEAK_RSS") != nullptr) rss_hook = atexit(write_peak_rss) == 0;
  }
  return 1;
}

void sim_stop(void) {
  sim_trace_stop();
  sim_notices_stop();
  sim_faults_clear();
  sim_fds_clear();
  sim_set_root("", 0);
}
