// The pending fallback settled before an update.
#include "upgrade/update_guards.h"

#include <cstdio>

#include "bank/boot_count.h"
#include "upgrade/update_logs.h"

void settle_fallback_before_update(int cur) {
  char line[256];
  // Only a fallback is settled here: a bank on trial that runs is switched
  // away from by this run, which arms the trial afresh.
  if (boot_count_settle(cur, false, line, sizeof(line)) != SETTLE_FELL_BACK) return;
  fputs(line, stderr);
  upfw_prog_log(line);
}
