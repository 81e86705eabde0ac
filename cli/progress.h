// Progress of the update's partition writes and read-backs: one line on the
// terminal that updates in place (only when standard error is a terminal),
// and machine-readable lines on a descriptor for the web interface
// (--progress-fd).
#pragma once

#include <cstddef>
#include <cstdint>

#include "upgrade/nand_writer.h"

struct progress_out {
  bool tty;             // standard error is a terminal
  int fd;               // --progress-fd descriptor, -1 when none
  nand_progress hook;   // what the writer calls
  uint64_t start_ms;    // when the current phase began
  int last_percent;     // last percentage put out in the current phase
};

// Prepares *out and returns the writer's hook, or nullptr when neither a
// terminal nor a descriptor wants progress (the update then prints exactly
// what it prints without this feature).
const nand_progress *progress_start(progress_out *out, bool tty, int fd);

// The descriptor line: "PART PHASE DONE TOTAL\n", PHASE "write" or "verify".
int progress_fd_line(char *buf, size_t size, const char *part, nand_phase phase, uint64_t done, uint64_t total);
// The terminal line (without the carriage return and erase):
// "PART PHASE D.D/T.T MiB R.R MiB/s M:SS left".
int progress_tty_line(char *buf, size_t size, const char *part, nand_phase phase, uint64_t done, uint64_t total,
                      uint64_t elapsed_ms);
