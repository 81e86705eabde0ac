// Reading a camera back: the sim pointed at the camera for one look, and
// the environment loaded and printed as the boot loader loads it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "tools/simcam/simcam_internal.h"

using namespace simcam;

namespace {

// Puts UPFW_SIM_ROOT back as the caller had it and restarts the platform layer.
void restore_root(const sim_session *s) {
  if (s->had_root) setenv("UPFW_SIM_ROOT", s->saved_root, 1);
  else unsetenv("UPFW_SIM_ROOT");
  plat_init();
}

const char *scheme_name(env_flag_scheme s) {
  switch (s) {
    case ENV_SCHEME_BOOLEAN: return "boolean";
    case ENV_SCHEME_INCREMENTAL: return "incremental";
    default: return "none";
  }
}

}  // namespace

namespace simcam {

int session_open(const char *dir, sim_session *s) {
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fail("%s is no sim camera directory", dir);
    return -1;
  }
  const char *old = getenv("UPFW_SIM_ROOT");
  s->had_root = old != nullptr;
  str_copy(s->saved_root, sizeof s->saved_root, old ? old : "");
  setenv("UPFW_SIM_ROOT", dir, 1);
  if (sim_init_companion() != 0 || !plat_sim_active()) {
    fail("cannot start the sim on %s", dir);
    restore_root(s);
    return -1;
  }
  // Inspection is no flash traffic of the camera.
  s->saved_trace = sim_trace_enable(0);
  return 0;
}

void session_close(const sim_session *s) {
  sim_trace_enable(s->saved_trace);
  restore_root(s);
}

int load_env(int *defaulted) {
  if (hs_env_open() != 0) return -1;
  *defaulted = hs_env_defaulted() == 1;
  return 0;
}

}  // namespace simcam

int simcam_print_env(const char *dir) {
  sim_session s;
  if (session_open(dir, &s) != 0) return -1;
  int defaulted = 0;
  int rc = load_env(&defaulted);
  if (rc != 0) {
    fprintf(stderr, "upfw-simcam: the boot loader finds no loadable environment\n");
  } else {
    env_copy_info info;
    hs_env_copy_info(&info);
    printf("copy: %s\n", info.path);
    printf("flags: 0x%02x\n", info.flags);
    printf("scheme: %s\n", scheme_name(info.scheme));
    printf("default environment: %s\n", defaulted ? "yes" : "no");
    fflush(stdout);
    rc = hs_printenv();
    hs_env_close();
  }
  session_close(&s);
  return rc;
}

int simcam_env_in_use(const char *dir) {
  sim_session s;
  if (session_open(dir, &s) != 0) return -1;
  int defaulted = 0, rc = -1;
  if (load_env(&defaulted) == 0) {
    env_copy_info info;
    rc = defaulted ? 0 : hs_env_copy_info(&info) == 0 ? info.copy + 1 : -1;
    hs_env_close();
  }
  session_close(&s);
  return rc;
}
