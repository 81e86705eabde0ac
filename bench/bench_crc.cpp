// upfw-bench-crc: throughput of our CRC-32 against zlib's crc32 on the same
// bytes, in calls of the sizes the tool makes: 1 KiB (image verification),
// 2 KiB (one NAND page of the read-back check) and 1 MiB (a long buffer).
// A pass walks one 1 MiB buffer of pseudo-random bytes in calls of that
// size, chaining the value from call to call as the tool does.
//
// usage: upfw-bench-crc [ROUNDS [MIB_PER_ROUND]]    (defaults: 5, 64)
//
// Prints MiB/s of both and their ratio (ours / zlib) per call size. Each
// figure is the best of ROUNDS rounds of MIB_PER_ROUND MiB, and the two
// routines take turns so that both see the same cache and clock
// conditions. Time is the process's CPU time, not the wall clock: on a
// build machine shared with other jobs, and under qemu-arm, waiting for a
// core would otherwise count against whichever routine was running. Exit
// status 1 if the two ever disagree. The last line names the way our CRC
// ran (tables, or carry-less multiplication on a PC that has it); where it
// ran on carry-less multiplication, a last column gives the table path's
// ratio to zlib as well, the path of every machine without it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>
#include <zlib.h>

#include "common/crc32.h"
#include "common/crc32_paths.h"

namespace {

uint32_t ours(uint32_t crc, const unsigned char *p, size_t n) { return crc32(crc, static_cast<const void *>(p), n); }

// The table path alone, in the same chained form.
uint32_t tables(uint32_t crc, const unsigned char *p, size_t n) { return ~crc32_tables(~crc, p, n); }

uint32_t theirs(uint32_t crc, const unsigned char *p, size_t n) {
  return static_cast<uint32_t>(::crc32_z(crc, p, static_cast<z_size_t>(n)));
}

using crc_fn = uint32_t (*)(uint32_t, const unsigned char *, size_t);

// The chained value of the whole buffer, fed in calls of `call` bytes.
uint32_t one_pass(crc_fn fn, const std::vector<unsigned char> &buf, size_t call) {
  uint32_t crc = 0;
  for (size_t off = 0; off < buf.size(); off += call) crc = fn(crc, buf.data() + off, call);
  return crc;
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds for one pass, averaged over `passes` passes; the smaller of that
// and `best`.
double timed(crc_fn fn, const std::vector<unsigned char> &buf, size_t call, int passes, double best,
             uint32_t *sink) {
  const double t0 = cpu_seconds();
  for (int r = 0; r < passes; r++) *sink += one_pass(fn, buf, call);
  const double s = (cpu_seconds() - t0) / passes;
  return s < best ? s : best;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  int passes = argc > 2 ? atoi(argv[2]) : 64;  // one pass is 1 MiB
  if (rounds < 1) rounds = 1;
  if (passes < 1) passes = 1;

  std::vector<unsigned char> buf(size_t(1) << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto &b : buf) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<unsigned char>(x);
  }

  bool clmul = false;
#ifdef UPFW_CRC32_CLMUL
  clmul = crc32_clmul_usable();
#endif
  const size_t calls[] = {1024, 2048, size_t(1) << 20};
  printf("%-10s %12s %12s %8s%s\n", "call size", "ours MiB/s", "zlib MiB/s", "ratio", clmul ? "  tables ratio" : "");
  uint32_t sink = 0;
  int rc = 0;
  for (size_t call : calls) {
    const uint32_t want = one_pass(theirs, buf, call);
    if (one_pass(ours, buf, call) != want || one_pass(tables, buf, call) != want) {
      fprintf(stderr, "upfw-bench-crc: results differ in calls of %zu bytes\n", call);
      rc = 1;
    }
    double t_ours = 1e9, t_zlib = 1e9, t_tables = 1e9;
    for (int r = 0; r < rounds; r++) {
      t_ours = timed(ours, buf, call, passes, t_ours, &sink);
      t_zlib = timed(theirs, buf, call, passes, t_zlib, &sink);
      if (clmul) t_tables = timed(tables, buf, call, passes, t_tables, &sink);
    }
    char label[24];
    if (call >= (size_t(1) << 20))
      snprintf(label, sizeof label, "%zu MiB", call >> 20);
    else
      snprintf(label, sizeof label, "%zu KiB", call >> 10);
    printf("%-10s %12.0f %12.0f %8.2f", label, 1.0 / t_ours, 1.0 / t_zlib, t_zlib / t_ours);
    if (clmul) printf(" %14.2f", t_zlib / t_tables);
    printf("\n");
  }
  printf("(sum of all results: 0x%08X)\n", sink);
  printf("(our CRC ran on: %s)\n", clmul ? "carry-less multiplication (PCLMULQDQ), tables under 64 bytes" : "tables");
  return rc;
}
