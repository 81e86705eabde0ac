// upfw-bench-sim [RUNS]: the cost of the simulated camera against plain
// file I/O, for the work of a 40 MiB payload update: verify the image's
// CRC-32, write it page by page (2048-byte pages) into a NAND partition,
// read the partition back page by page and compute its CRC-32. "plain"
// does the same with pread/pwrite on ordinary files; "sim" goes through
// the platform layer on a sim camera with the trace on. Prints each run
// and the median ratio.
//
// upfw-bench-sim replay TRACE DIR IMAGE: the plain call pattern of one
// update, for bench/update_bench.sh: the image read 1 KiB a call with its
// CRC-32 (the verification), then every erase, page write and page read of
// the update's trace done with plain pwrite/pread on DIR/dev/mtdN (an erase
// as 0xFF written over the block, a page write's bytes read from the image
// first, a page at a time as the writer read them).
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

// The update's calls from its trace, made on plain files. 0, or 1 on error.
int replay(const char *trace, const std::string &dir, const char *image) {
  FILE *t = fopen(trace, "r");
  int in = open(image, O_RDONLY);
  if (t == nullptr || in < 0) return 1;
  static unsigned char buf[256 * 1024];
  uint32_t crc = 0;
  ssize_t n;
  while ((n = read(in, buf, 1024)) > 0) crc = crc32(crc, buf, static_cast<size_t>(n));
  struct stat st{};
  fstat(in, &st);
  off_t image_at = 0;
  std::vector<int> fds(64, -1);
  char line[8192];
  while (fgets(line, sizeof line, t) != nullptr) {
    char op[16], dev[64];
    unsigned long long at = 0, len = 0;
    int mtd = -1;
    if (sscanf(line, "%15s %63s %llx %lli", op, dev, &at, &len) != 4 || strstr(line, "failed") != nullptr) continue;
    if (sscanf(dev, "/dev/mtd%d", &mtd) != 1 || mtd < 0 || mtd >= 64) continue;
    if (fds[mtd] < 0) fds[mtd] = open((dir + dev).c_str(), O_RDWR);
    int fd = fds[mtd];
    if (fd < 0) return 1;
    bool erase = strcmp(op, "erase") == 0, write = strcmp(op, "write") == 0, read = strcmp(op, "read") == 0;
    bool ok = true;
    for (unsigned long long done = 0; ok && done < len && (erase || write || read); done += sizeof buf) {
      const size_t part = len - done < sizeof buf ? static_cast<size_t>(len - done) : sizeof buf;
      const off_t to = static_cast<off_t>(at + done);
      if (erase) {
        memset(buf, 0xFF, part);
        ok = pwrite(fd, buf, part, to) == static_cast<ssize_t>(part);
      } else if (write) {
        if (image_at + static_cast<off_t>(part) > st.st_size) image_at = 0;
        ok = pread(in, buf, part, image_at) == static_cast<ssize_t>(part) &&
             pwrite(fd, buf, part, to) == static_cast<ssize_t>(part);
        image_at += static_cast<off_t>(part);
      } else {
        ok = pread(fd, buf, part, to) == static_cast<ssize_t>(part);
        crc = crc32(crc, buf, part);
      }
    }
    if (!ok) {
      fprintf(stderr, "replay: cannot do: %s", line);
      return 1;
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  close(in);
  fclose(t);
  return crc == 0x12345678u ? 2 : 0;  // keeps the sums from being left out
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "replay") == 0) return replay(argv[2], argv[3], argv[4]);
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
