// upfw-env-setvar DIR NAME VALUE [NAME2 VALUE2]
// Loads the boot environment of the sim camera in DIR and sets NAME (and
// NAME2 in the same write-back). Exit status 0 on success, 1 on failure,
// 2 on a usage or sim error.
#include <cstdio>
#include <cstdlib>

#include "fwenv/fwenv.h"
#include "platform/platform.h"
#include "sim/sim.h"

int main(int argc, char **argv) {
  if (argc != 4 && argc != 6) {
    fprintf(stderr, "usage: %s DIR NAME VALUE [NAME2 VALUE2]\n", argv[0]);
    return 2;
  }
  setenv("UPFW_SIM_ROOT", argv[1], 1);
  if (plat_init() != 0 || !plat_sim_active()) return 2;
  if (hs_env_open() != 0) return 1;
  const int rc = argc == 4 ? hs_setenv(argv[2], argv[3]) : hs_setenv2(argv[2], argv[3], argv[4], argv[5]);
  hs_env_close();
  return rc == 0 ? 0 : 1;
}
