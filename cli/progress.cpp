// Progress lines of the update's writes and read-backs.
#include "cli/progress.h"

#include <cstdio>
#include <cstring>

#include "install/image_stream.h"
#include "platform/platform.h"

namespace {

const char *phase_name(nand_phase phase) { return phase == NAND_PHASE_WRITE ? "write" : "verify"; }

constexpr double MIB = 1024.0 * 1024.0;

int percent_of(uint64_t done, uint64_t total) {
  return total == 0 ? 100 : static_cast<int>(done * 100 / total);
}

void put_fd_line(progress_out *p, const char *part, nand_phase phase, uint64_t done, uint64_t total) {
  char line[128];
  const int n = progress_fd_line(line, sizeof(line), part, phase, done, total);
  if (n > 0 && static_cast<size_t>(n) < sizeof(line)) {
    // A reader that went away must not stop the update (the install
    // catches SIGPIPE, so the write fails with EPIPE): the progress lines
    // end there, the install goes on.
    if (plat_write(p->fd, line, static_cast<size_t>(n)) < 0) p->fd = -1;
  }
}

void put_tty_line(const progress_out *p, const char *part, nand_phase phase, uint64_t done, uint64_t total,
                  uint64_t now) {
  char line[160];
  progress_tty_line(line, sizeof(line), part, phase, done, total, now - p->start_ms);
  if (p->receiving)
    fprintf(stderr, "\r%s, %.1f MiB received\033[K", line, (double)p->received / MIB);
  else
    fprintf(stderr, "\r%s\033[K", line);
  fflush(stderr);
}

void step(void *ctx, const char *part, nand_phase phase, uint64_t done, uint64_t total, bool end) {
  progress_out *p = static_cast<progress_out *>(ctx);
  p->phase_open = !end;
  if (end) {
    if (p->fd >= 0) put_fd_line(p, part, phase, done, total);
    if (p->tty) {
      fputs("\r\033[K", stderr);  // the line goes when the phase ends
      fflush(stderr);
    }
    return;
  }
  // A phase's first line always goes out; after it, a line needs a new
  // percentage (checked first: most pages do not bring one, and they need
  // no clock) and the interval since the phase's last line. The difference
  // is unsigned: a clock that went back lets the line through.
  const int percent = percent_of(done, total);
  if (done != 0 && percent == p->last_percent) return;
  const uint64_t now = p->clock();
  if (done == 0) {
    p->start_ms = now;
  } else if (now - p->last_ms < p->interval_ms) {
    return;
  }
  p->last_percent = percent;
  p->last_ms = now;
  if (p->fd >= 0) put_fd_line(p, part, phase, done, total);
  if (p->tty) put_tty_line(p, part, phase, done, total, now);
}

void on_received(void *ctx, uint64_t received, uint64_t total) {
  progress_out *p = static_cast<progress_out *>(ctx);
  p->received = received;
  p->received_total = total;
  const uint64_t now = p->clock();
  if (p->receiving && now - p->received_ms < p->interval_ms) return;
  p->receiving = true;
  p->received_ms = now;
  if (p->fd >= 0) {
    char line[96];
    const int n = snprintf(line, sizeof(line), "image receive %llu %llu\n", (unsigned long long)received,
                           (unsigned long long)total);
    if (n > 0 && static_cast<size_t>(n) < sizeof(line) && plat_write(p->fd, line, static_cast<size_t>(n)) < 0)
      p->fd = -1;
  }
  // Between phases (in-place payloads kept, the block at the end) the
  // terminal shows the download alone.
  if (p->tty && !p->phase_open) {
    if (total)
      fprintf(stderr, "\rimage receive %.1f/%.1f MiB\033[K", (double)received / MIB, (double)total / MIB);
    else
      fprintf(stderr, "\rimage receive %.1f MiB\033[K", (double)received / MIB);
    fflush(stderr);
  }
}

}  // namespace

void progress_receiving(image_stream *stream, const progress_out *out) {
  stream->seen = on_received;
  stream->seen_ctx = const_cast<progress_out *>(out);
}

const nand_progress *progress_start(progress_out *out, bool tty, int fd) {
  memset(out, 0, sizeof(*out));
  out->tty = tty;
  out->fd = fd;
  out->clock = plat_clock_ms;
  out->interval_ms = PROGRESS_INTERVAL_MS;
  out->last_percent = -1;
  out->hook.step = step;
  out->hook.ctx = out;
  return tty || fd >= 0 ? &out->hook : nullptr;
}

int progress_fd_line(char *buf, size_t size, const char *part, nand_phase phase, uint64_t done, uint64_t total) {
  return snprintf(buf, size, "%s %s %llu %llu\n", part, phase_name(phase), (unsigned long long)done,
                  (unsigned long long)total);
}

int progress_tty_line(char *buf, size_t size, const char *part, nand_phase phase, uint64_t done, uint64_t total,
                      uint64_t elapsed_ms) {
  const double rate = elapsed_ms > 0 ? (double)done / MIB / ((double)elapsed_ms / 1000.0) : 0.0;
  char left[24] = "--:--";
  if (done > 0 && elapsed_ms > 0) {
    const uint64_t seconds = (total - done) * elapsed_ms / done / 1000;
    snprintf(left, sizeof(left), "%llu:%02llu", (unsigned long long)(seconds / 60), (unsigned long long)(seconds % 60));
  }
  return snprintf(buf, size, "%s %s %.1f/%.1f MiB %.1f MiB/s %s left", part, phase_name(phase), (double)done / MIB,
                  (double)total / MIB, rate, left);
}
