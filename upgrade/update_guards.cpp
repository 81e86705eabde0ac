// The pending fallback settled before an update.
#include "upgrade/update_guards.h"

#include <cstdio>

#include "bank/boot_count.h"
#include "upgrade/update_logs.h"

void settle_fallback_before_update(int cur) {
  char line[256];
  // Only a fallback is settled here: a bank on trial that runs is switched
  // away from by this run, which arms the trial afresh. A fallback that
  // could not be recorded (the environment not written, settings that name
  // no bank) is said on standard error; the run's own checks decide then.
  const int r = boot_count_settle(cur, false, line, sizeof(line));
  if (r == SETTLE_FELL_BACK) {
    fputs(line, stderr);
    upfw_prog_log(line);
  } else if (r < 0 && (cur == 1 || cur == 2)) {
    fputs(line, stderr);
  }
}
