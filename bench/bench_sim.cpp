// upfw-bench-sim [RUNS]: the cost of the simulated camera against plain
// file I/O, for the work of a 40 MiB payload update: verify the image's
// CRC-32, write it page by page (2048-byte pages) into a NAND partition,
// read the partition back page by page and compute its CRC-32. "plain"
// does the same with pread/pwrite on ordinary files; "sim" goes through
// the platform layer on a sim camera with the trace on. Prints each run
// and the median ratio.
#include "common/crc32.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t k_page = 2048;
constexpr size_t k_pages = 20480;  // 40 MiB
constexpr size_t k_block = 128 * 1024;

bool write_file(const std::string &path, const void *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
  return close(fd) == 0 && ok;
}

bool write_text(const std::string &path, const char *text) { return write_file(path, text, strlen(text)); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One update's worth of I/O; `sim` picks the platform layer or plain calls.
double run(const char *image, const char *device, bool sim, uint32_t *crc_out) {
  static unsigned char chunk[64 * 1024];
  unsigned char page[k_page];
  auto t0 = std::chrono::steady_clock::now();
  int in = sim ? plat_open(image, O_RDONLY) : open(image, O_RDONLY);
  int out = sim ? plat_open(device, O_RDWR) : open(device, O_RDWR);
  if (in < 0 || out < 0) {
    fprintf(stderr, "cannot open %s or %s: %s\n", image, device, strerror(errno));
    exit(1);
  }
  uint32_t crc = 0;
  for (size_t at = 0; at < k_pages * k_page; at += sizeof chunk) {
    off_t o = static_cast<off_t>(at);
    ssize_t n = sim ? plat_pread(in, chunk, sizeof chunk, o) : pread(in, chunk, sizeof chunk, o);
    crc = crc32(crc, chunk, static_cast<size_t>(n > 0 ? n : 0));
  }
  for (size_t i = 0; i < k_pages; i++) {
    off_t o = static_cast<off_t>(i * k_page);
    ssize_t r = sim ? plat_pread(in, page, k_page, o) : pread(in, page, k_page, o);
    ssize_t w = sim ? plat_pwrite(out, page, k_page, o) : pwrite(out, page, k_page, o);
    if (r != static_cast<ssize_t>(k_page) || w != static_cast<ssize_t>(k_page)) exit(1);
  }
  crc = 0;
  for (size_t i = 0; i < k_pages; i++) {
    off_t o = static_cast<off_t>(i * k_page);
    ssize_t r = sim ? plat_pread(out, page, k_page, o) : pread(out, page, k_page, o);
    if (r != static_cast<ssize_t>(k_page)) exit(1);
    crc = crc32(crc, page, k_page);
  }
  if (sim) {
    plat_close(in);
    plat_close(out);
  } else {
    close(in);
    close(out);
  }
  *crc_out = crc;
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  char tmpl[] = "/tmp/upfw-bench-sim-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;
  std::string image = root + "/image.bin", plain = root + "/plain.bin";
  for (const char *d : {"/cam", "/cam/dev", "/cam/sim", "/cam/sys", "/cam/sys/class", "/cam/sys/class/mtd",
                        "/cam/sys/class/mtd/mtd5"})
    mkdir((root + d).c_str(), 0755);
  std::string sys = root + "/cam/sys/class/mtd/mtd5/";
  write_text(sys + "type", "nand\n");
  write_text(sys + "erasesize", "131072\n");
  write_text(sys + "writesize", "2048\n");
  write_text(sys + "oobsize", "64\n");
  std::vector<unsigned char> data(k_pages * k_page);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 7 + (i >> 11));
  write_file(image, data.data(), data.size());
  std::vector<unsigned char> erased(k_pages * k_page + 4 * k_block, 0xFF);

  std::vector<double> ratios;
  printf("%-5s %10s %10s %7s\n", "run", "plain s", "sim s", "ratio");
  for (int r = 0; r < runs; r++) {
    uint32_t crc_plain = 0, crc_sim = 0;
    write_file(plain, erased.data(), erased.size());
    double tp = run(image.c_str(), plain.c_str(), false, &crc_plain);
    write_file(root + "/cam/dev/mtd5", erased.data(), erased.size());
    unlink((root + "/cam/sim/trace.log").c_str());
    setenv("UPFW_SIM_ROOT", (root + "/cam").c_str(), 1);
    if (plat_init() != 0) return 1;
    plat_set_literal_path(image.c_str());
    double ts = run(image.c_str(), "/dev/mtd5", true, &crc_sim);
    unsetenv("UPFW_SIM_ROOT");
    plat_init();
    if (crc_plain != crc_sim) {
      fprintf(stderr, "read-back CRC differs: plain 0x%08x sim 0x%08x\n", crc_plain, crc_sim);
      return 1;
    }
    printf("%-5d %10.3f %10.3f %7.2f\n", r + 1, tp, ts, ts / tp);
    ratios.push_back(ts / tp);
  }
  std::sort(ratios.begin(), ratios.end());
  printf("median sim/plain ratio over %d runs: %.2f (trace lines per run: %zu writes + %zu reads)\n", runs,
         ratios[ratios.size() / 2], k_pages, k_pages);
  std::string cmd = "rm -rf " + root;
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
