// upfw-run-update IMAGE: loads the boot environment and runs one update of
// IMAGE, nothing else (no compatibility gate, no logs of the result). Used
// by the update engine's tests to run an update in a process of its own.
#include <cstdio>
#include <cstdlib>

#include "fwenv/fwenv.h"
#include "platform/platform.h"
#include "upgrade/update_run.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: upfw-run-update IMAGE\n");
    return 2;
  }
  if (plat_init() != 0) return 2;
  plat_set_literal_path(argv[1]);
  if (hs_env_open() != 0) return 1;
  int r = UPFW_run_update(argv[1]);
  fflush(stdout);
  exit(r);
}
