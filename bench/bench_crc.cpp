// upfw-bench-crc: throughput of our CRC-32 against zlib's on the same
// buffers (1 MiB and 64 MiB of pseudo-random bytes). Prints MiB/s of both
// and their ratio (ours / zlib). Goal: ratio >= 1.0.
//
// Each measurement is the best of several rounds, and the two routines take
// turns so that both see the same cache and clock conditions.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <zlib.h>

#include "common/crc32.h"

namespace {

uint32_t ours(const unsigned char *p, size_t n) { return crc32(0u, static_cast<const void *>(p), n); }

uint32_t theirs(const unsigned char *p, size_t n) {
  return static_cast<uint32_t>(crc32_z(0uL, p, static_cast<z_size_t>(n)));
}

// Seconds for one pass over the buffer, averaged over `reps` passes; the
// smaller of that and `best`.
double best_pass(uint32_t (*fn)(const unsigned char *, size_t), const std::vector<unsigned char> &buf,
                 int reps, double best, uint32_t *sink) {
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; r++) *sink += fn(buf.data(), buf.size());
  auto t1 = std::chrono::steady_clock::now();
  double s = std::chrono::duration<double>(t1 - t0).count() / reps;
  return s < best ? s : best;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 7;
  if (rounds < 1) rounds = 1;
  const size_t sizes[] = {size_t(1) << 20, size_t(64) << 20};
  printf("%-8s %14s %14s %8s\n", "buffer", "ours MiB/s", "zlib MiB/s", "ratio");
  uint32_t sink = 0;
  int rc = 0;
  for (size_t size : sizes) {
    std::vector<unsigned char> buf(size);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto &b : buf) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<unsigned char>(x);
    }
    if (ours(buf.data(), size) != theirs(buf.data(), size)) {
      fprintf(stderr, "upfw-bench-crc: results differ on %zu bytes\n", size);
      rc = 1;
    }
    int reps = static_cast<int>((size_t(256) << 20) / size);  // about 256 MiB a round
    if (reps < 1) reps = 1;
    double t_ours = 1e9, t_zlib = 1e9;
    for (int r = 0; r < rounds; r++) {
      t_ours = best_pass(ours, buf, reps, t_ours, &sink);
      t_zlib = best_pass(theirs, buf, reps, t_zlib, &sink);
    }
    double mib = static_cast<double>(size) / (1 << 20);
    printf("%4zu MiB %14.0f %14.0f %8.2f\n", size >> 20, mib / t_ours, mib / t_zlib, t_zlib / t_ours);
  }
  printf("(sum of all results: 0x%08X)\n", sink);
  return rc;
}
