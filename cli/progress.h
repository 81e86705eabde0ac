// Progress of the update's partition writes and read-backs: one line on the
// terminal that updates in place (only when standard error is a terminal),
// and machine-readable lines on a descriptor for the web interface
// (--progress-fd).
//
// Both are bounded in rate: the camera's console is a 115200-baud serial
// line (about 11 KB/s) and every byte printed there holds up the install.
// A phase (one partition's write or read-back) always shows its first line
// and its end; between them a line goes out only when the percentage moved
// and at least PROGRESS_INTERVAL_MS passed since the phase's last line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "upgrade/nand_writer.h"

// At most four lines a second between a phase's first line and its end.
constexpr uint64_t PROGRESS_INTERVAL_MS = 250;

struct progress_out {
  bool tty;               // standard error is a terminal
  int fd;                 // --progress-fd descriptor, -1 when none
  nand_progress hook;     // what the writer calls
  uint64_t (*clock)();    // milliseconds of a monotonic clock (plat_clock_ms)
  uint64_t interval_ms;   // least time between two lines of a phase
  uint64_t start_ms;      // when the current phase began
  uint64_t last_ms;       // when the current phase's last line went out
  int last_percent;       // last percentage put out in the current phase
  bool phase_open;        // a write or read-back is under way
  // An image that arrives as a stream: the bytes received so far, at most
  // one line per interval ("image receive DONE TOTAL", TOTAL 0 when the
  // source does not say), and on the terminal beside the phase's line.
  uint64_t received;
  uint64_t received_total;
  uint64_t received_ms;   // when the last receive line went out
  bool receiving;
};

// Prepares *out (the platform's clock, PROGRESS_INTERVAL_MS) and returns the
// writer's hook, or nullptr when neither a terminal nor a descriptor wants
// progress (the update then prints exactly what it prints without this
// feature). Tests and the benchmark may set out->clock and out->interval_ms
// afterwards; an interval of 0 leaves only the per-percent rule.
const nand_progress *progress_start(progress_out *out, bool tty, int fd);

struct image_stream;
// Shows the bytes of `stream` received as they come, through `out`.
void progress_receiving(image_stream *stream, const progress_out *out);

// The descriptor line: "PART PHASE DONE TOTAL\n", PHASE "write" or "verify".
int progress_fd_line(char *buf, size_t size, const char *part, nand_phase phase, uint64_t done, uint64_t total);
// The terminal line (without the carriage return and erase):
// "PART PHASE D.D/T.T MiB R.R MiB/s M:SS left".
int progress_tty_line(char *buf, size_t size, const char *part, nand_phase phase, uint64_t done, uint64_t total,
                      uint64_t elapsed_ms);
