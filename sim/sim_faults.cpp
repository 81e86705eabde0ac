// The fault list of the simulated camera: DIR/sim/faults names operations
// on camera paths that fail with EIO (the N-th one, or every one). It is
// read when the tool starts; the counts are this process's own.
#include "sim/sim_internal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct fault_line {
  sim_op op;
  char *path;
  unsigned long nth;  // 0: every one
  unsigned long seen;
};

fault_line *g_faults = nullptr;
size_t g_fault_count = 0;

const char *const k_op_names[OP_COUNT] = {"open", "getinfo", "badblock", "erase", "write",
                                          "read", "close", "i2cread", "mmap"};

}  // namespace

void sim_faults_clear(void) {
  for (size_t i = 0; i < g_fault_count; i++) free(g_faults[i].path);
  free(g_faults);
  g_faults = nullptr;
  g_fault_count = 0;
}

// Reads DIR/sim/faults: lines "<op> <path> <n|*>". Lines that do not parse
// are ignored.
void sim_faults_load(void) {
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
