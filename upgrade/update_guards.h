// The step the update run takes before anything else: a camera that fell
// back to its old bank updates normally.
#pragma once

// At the start of the run, with boot counting on: a fallback of the boot
// loader not recorded yet (bootargs naming the bank that failed) is
// recorded as --mark-good does, its line on standard error and in the
// progress log, so that the run finds bootargs naming the running bank.
void settle_fallback_before_update(int cur);
