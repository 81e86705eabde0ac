// --mark-good, for the camera's start-up scripts once the system is up:
// confirms the bank on trial, or records that the boot loader went back to
// the old bank. With nothing pending (or boot counting off) it writes
// nothing.
#include <cstdio>

#include "bank/boot_bank.h"
#include "bank/boot_count.h"
#include "cli/cli.h"
#include "upgrade/update_logs.h"

int cmd_mark_good(void) {
  boot_count_state s;
  if (!boot_count_read(&s) || !s.pending) return 0;
  char line[256];
  const int r = boot_count_settle(get_current_fs(), true, line, sizeof(line));
  if (r == SETTLE_CONFIRMED) {
    fputs(line, stdout);
    return 0;
  }
  if (r == SETTLE_FELL_BACK) {
    // The update that switched to the failed bank did not take: the result
    // log says so, with the line (also on standard error).
    upfw_log_result(UPFW_RESULT_FAILED, line);
    return 0;
  }
  if (r < 0) {
    fputs(line, stderr);
    return CLI_FAIL;
  }
  return 0;
}
