// Flash traffic of one environment set on a sim camera: the reads, erases
// and writes of each copy (from the sim's trace) and the time one set takes.
// One set must cost exactly one 512 KiB read, one erase of the 512 KiB
// block and one 512 KiB write per copy; the exit status is 1 otherwise.
//
// usage: bench_env [SETS]   (SETS sets are timed; the traffic is of one)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

#define UPFW_TEST_SUPPORT_PLAIN
#include "fwenv/fwenv_test_support.h"
#include "fwenv/fwenv.h"
#include "platform/platform.h"

static double now_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  const int sets = argc > 1 ? atoi(argv[1]) : 20;
  // The camera's environment partitions: 512 KiB each, 128 KiB NAND blocks.
  const env_fixture_mtd nand = {"nand", 0x80000, 0x20000, nullptr};
  char root[64];
  if (env_fixture_make_root(root, sizeof root, &nand, &nand) != 0) {
    fprintf(stderr, "cannot make a sim root\n");
    return 2;
  }
  static uint8_t image[0x40000];
  const char *entries[] = {"bootdelay=1", "baudrate=115200", "bootargs=mem=256M console=ttyAMA0,115200",
                           "bootcmd=nand read 0x42000000 ker1 0x400000; bootm 0x42000000"};
  env_build_image(image, sizeof image, 1, entries, 4);
  env_fixture_put_image(root, 1, image, sizeof image);
  env_fixture_put_image(root, 2, image, sizeof image);
  setenv("UPFW_SIM_ROOT", root, 1);
  if (plat_init() != 0 || hs_env_open() != 0) {
    env_fixture_remove_root(root);
    return 2;
  }

  char trace[128];
  snprintf(trace, sizeof trace, "%s/sim/trace.log", root);
  (void)!truncate(trace, 0);  // the sim keeps the trace open
  if (hs_setenv("bootdelay", "2") != 0) {
    env_fixture_remove_root(root);
    return 2;
  }
  int ok = 1;
  printf("one set on a sim camera (2 x 512 KiB NAND environment partitions)\n");
  printf("%-10s %6s %10s %6s %10s %6s %10s\n", "copy", "reads", "bytes", "erases", "bytes", "writes", "bytes");
  for (const char *dev : {"/dev/mtd1", "/dev/mtd2"}) {
    const env_fixture_traffic r = env_fixture_count(root, "read", dev);
    const env_fixture_traffic e = env_fixture_count(root, "erase", dev);
    const env_fixture_traffic w = env_fixture_count(root, "write", dev);
    printf("%-10s %6u %10llu %6u %10llu %6u %10llu\n", dev, r.ops, (unsigned long long)r.bytes, e.ops,
           (unsigned long long)e.bytes, w.ops, (unsigned long long)w.bytes);
    ok &= r.ops == 1 && r.bytes == 0x80000 && e.ops == 1 && e.bytes == 0x80000 && w.ops == 1 && w.bytes == 0x80000;
  }

  const double start = now_ms();
  for (int i = 0; i < sets; i++) {
    char value[16];
    snprintf(value, sizeof value, "%d", i % 10);
    if (hs_setenv("bootdelay", value) != 0) ok = 0;
  }
  const double elapsed = now_ms() - start;
  if (sets > 0) printf("time per set: %.2f ms (%d sets, sim, including one sync shell per copy)\n", elapsed / sets, sets);
  printf("traffic per copy %s\n", ok ? "the minimum: 1 read, 1 erase, 1 write of 512 KiB" : "MORE than the minimum of 1 read, 1 erase, 1 write");
  hs_env_close();
  env_fixture_remove_root(root);
  return ok ? 0 : 1;
}
