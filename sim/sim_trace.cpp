// The simulated camera's trace, DIR/sim/trace.log: one line per operation.
// The lines of flash reads and writes may be held back briefly; see
// sim_internal.h.
#include "sim/sim.h"
#include "sim/sim_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_trace_fd = -1;

}  // namespace

int g_sim_trace_on = 1;

int sim_trace_enable(int on) {
  sim_trace_flush();
  int was = g_sim_trace_on;
  g_sim_trace_on = on != 0;
  return was;
}

static void trace_write(const char *text, size_t n) {
  if (g_trace_fd < 0) {
    char path[PATH_MAX];
    if (sim_under_root("/sim", path, sizeof path) != 0) return;
    mkdir(path, 0755);  // the file and its folder are made when missing
    if (sim_under_root("/sim/trace.log", path, sizeof path) != 0) return;
    g_trace_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_trace_fd < 0) return;
  }
  ssize_t w = write(g_trace_fd, text, n);
  (void)w;  // a trace that cannot be written must not change the tool's behaviour
}

// Lines of flash reads and writes wait here, so that a page costs no
// system call of its own for the trace; any other operation, a close, a
// command, a power cut and the end of the process put them out first.
static char g_held[65536];
static size_t g_held_len = 0;

static void flush_at_exit(void) { sim_trace_flush(); }

void sim_trace_flush(void) {
  if (g_held_len == 0) return;
  trace_write(g_held, g_held_len);
  g_held_len = 0;
}

void sim_trace_start(void) {
  static bool exit_hook = false;
  if (!exit_hook) exit_hook = atexit(flush_at_exit) == 0;
  g_sim_trace_on = 1;
}

void sim_trace_stop(void) {
  sim_trace_flush();
  if (g_trace_fd >= 0) close(g_trace_fd);
  g_trace_fd = -1;
}

static void trace_line(bool hold, const sim_line &l) {
  if (!g_sim_trace_on || sim_root_len() == 0) return;
  if (!hold) sim_trace_flush();
  // Held or not, the line goes out of g_held, which always has room for
  // one whole line after a flush.
  if (g_held_len + l.len + 1 > sizeof g_held) sim_trace_flush();
  memcpy(g_held + g_held_len, l.text, l.len);
  g_held_len += l.len;
  g_held[g_held_len++] = '\n';
  if (!hold) sim_trace_flush();
}

void sim_trace(const sim_line &line) { trace_line(false, line); }
void sim_trace_held(const sim_line &line) { trace_line(true, line); }

void sim_trace_text(const char *text) { sim_trace(sim_line().word(text)); }

// ---- building a line -------------------------------------------------------------

sim_line &sim_line::word(const char *s) {
  // One byte of the room stays free, as the line's end goes after it.
  while (*s != '\0' && len + 1 < sizeof text) text[len++] = *s++;
  return *this;
}

sim_line &sim_line::dec(uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && len + 1 < sizeof text) text[len++] = digits[--n];
  return *this;
}

sim_line &sim_line::hex(uint64_t v, int min_digits) {
  static const char k_hex[] = "0123456789abcdef";
  char digits[20];
  int n = 0;
  do {
    digits[n++] = k_hex[v & 0xF];
    v >>= 4;
  } while (v != 0 || n < min_digits);
  word("0x");
  while (n > 0 && len + 1 < sizeof text) text[len++] = digits[--n];
  return *this;
}

const char *sim_fail_text(int err) {
  switch (err) {
    case 0: return "";
    case EIO: return " failed EIO";
    case EINVAL: return " failed EINVAL";
    case ENOENT: return " failed ENOENT";
    case EBUSY: return " failed EBUSY";
    case EACCES: return " failed EACCES";
    case EPERM: return " failed EPERM";
    case ENOSPC: return " failed ENOSPC";
    case ENOTTY: return " failed ENOTTY";
    case EBADF: return " failed EBADF";
    case EROFS: return " failed EROFS";
    case ENODEV: return " failed ENODEV";
    case ENOTDIR: return " failed ENOTDIR";
    case EISDIR: return " failed EISDIR";
    case EEXIST: return " failed EEXIST";
    case ENAMETOOLONG: return " failed ENAMETOOLONG";
    case ENOMEM: return " failed ENOMEM";
    default: return " failed EOTHER";
  }
}
