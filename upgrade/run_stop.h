// Where the update run answers a stop signal (SIGHUP, SIGINT, SIGTERM):
// only between steps, at points where the camera boots a whole bank. An
// in-place partition (the boot loader, the AI partition: anything but
// ker1, ker2, fs1, fs2) is written, read back and recorded under a hold
// (plat_stop_guard), so a stop never leaves it half written; the
// environment's write-back holds stops on its own.
#pragma once

#include <cstddef>

// A stop point of the run: RUN_STOPPED, with a line on standard error
// naming the signal and the bank the camera starts (`bank`, the running
// one before the switch, the new one after it), when a stop was asked
// for; otherwise `otherwise`.
int run_stop_point(int bank, bool switched, int otherwise);
