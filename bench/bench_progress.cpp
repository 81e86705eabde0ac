// upfw-bench-progress MIB_PER_S... < PHASES: the bytes the progress output
// of one update puts on the terminal and on --progress-fd, before and after
// the bound on its rate, for bench/progress_bench.sh.
//
// PHASES is the --progress-fd output of a real update; only each phase's end
// line is used ("PART PHASE TOTAL TOTAL"). Every phase is then driven through
// the tool's own progress code the way the writer drives it (the first call,
// one call per 2048-byte page, the end) on a clock that advances by the time
// one page takes at the given flash speed:
//   before  interval 0: the per-percent rule alone, the rule of the tool
//           before the bound (it does not depend on the speed);
//   after   the tool's interval (PROGRESS_INTERVAL_MS).
// The terminal's bytes are counted on a scratch file put in place of
// standard error, the descriptor's on another. One line per speed:
//   MIB_PER_S  BEFORE_TTY  BEFORE_FD  AFTER_TTY  AFTER_FD   (bytes)
#include "cli/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t k_page = 2048;

struct phase_size {
  std::string part;
  nand_phase phase;
  uint64_t total;
};

uint64_t g_now_us = 0;
uint64_t bench_clock() { return g_now_us / 1000; }

off_t size_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Bytes on the terminal and on the descriptor for all phases at one speed.
void drive(const std::vector<phase_size> &phases, double mib_per_s, uint64_t interval_ms, off_t *tty,
           off_t *fd_bytes) {
  char tty_path[] = "/tmp/upfw-bench-tty-XXXXXX";
  char fd_path[] = "/tmp/upfw-bench-fd-XXXXXX";
  const int tty_fd = mkstemp(tty_path);
  const int line_fd = mkstemp(fd_path);
  if (tty_fd < 0 || line_fd < 0) {
    perror("mkstemp");
    exit(1);
  }
  unlink(tty_path);
  unlink(fd_path);
  fflush(stderr);
  const int saved_err = dup(2);
  dup2(tty_fd, 2);

  progress_out out;
  const nand_progress *hook = progress_start(&out, true, line_fd);
  out.clock = bench_clock;
  out.interval_ms = interval_ms;
  const uint64_t us_per_page = static_cast<uint64_t>(k_page / (mib_per_s * 1024 * 1024) * 1e6);
  for (const phase_size &p : phases) {
    hook->step(hook->ctx, p.part.c_str(), p.phase, 0, p.total, false);
    for (uint64_t done = 0; done < p.total;) {
      done = done + k_page < p.total ? done + k_page : p.total;
      g_now_us += us_per_page;
      hook->step(hook->ctx, p.part.c_str(), p.phase, done, p.total, false);
    }
    hook->step(hook->ctx, p.part.c_str(), p.phase, p.total, p.total, true);
  }

  fflush(stderr);
  dup2(saved_err, 2);
  close(saved_err);
  *tty = size_of(tty_fd);
  *fd_bytes = size_of(line_fd);
  close(tty_fd);
  close(line_fd);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: upfw-bench-progress MIB_PER_S... < progress-fd-lines\n");
    return 2;
  }
  std::vector<phase_size> phases;
  char part[64], phase[16];
  unsigned long long done, total;
  while (scanf("%63s %15s %llu %llu", part, phase, &done, &total) == 4) {
    if (done != total) continue;  // the end lines (and first lines of empty phases)
    if (!phases.empty() && phases.back().part == part && phases.back().total == total &&
        (phases.back().phase == NAND_PHASE_WRITE) == (strcmp(phase, "write") == 0))
      continue;  // the same phase's 100% line before its end
    phases.push_back({part, strcmp(phase, "write") == 0 ? NAND_PHASE_WRITE : NAND_PHASE_VERIFY, total});
  }
  if (phases.empty()) {
    fprintf(stderr, "upfw-bench-progress: no phases on standard input\n");
    return 1;
  }
  for (int i = 1; i < argc; i++) {
    const double speed = atof(argv[i]);
    if (speed <= 0) {
      fprintf(stderr, "upfw-bench-progress: %s is no speed in MiB/s\n", argv[i]);
      return 2;
    }
    off_t before_tty, before_fd, after_tty, after_fd;
    drive(phases, speed, 0, &before_tty, &before_fd);
    drive(phases, speed, PROGRESS_INTERVAL_MS, &after_tty, &after_fd);
    printf("%s %lld %lld %lld %lld\n", argv[i], (long long)before_tty, (long long)before_fd, (long long)after_tty,
           (long long)after_fd);
  }
  return 0;
}
