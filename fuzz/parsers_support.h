// Shared pieces of the parser fuzz targets: an input cut into words, a
// small sim camera in /dev/shm made once per process (the two environment
// partitions and the folders the tool reads), the loaded environment's
// variables replaced in memory for each input (a write-back would cost two
// CRCs over the whole environment per input), and the tool's console
// output kept away from the fuzzer's.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define UPFW_TEST_SUPPORT_PLAIN
#include "fwenv/fwenv.h"
#include "fwenv/fwenv_internal.h"
#include "fwenv/fwenv_test_support.h"
#include "platform/platform.h"

namespace fz {

// The input cut at every `sep` byte; the last word may be empty.
inline std::vector<std::string> split(const uint8_t *data, size_t size, char sep = '\0') {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; i++) {
    if (static_cast<char>(data[i]) == sep)
      words.emplace_back();
    else
      words.back().push_back(static_cast<char>(data[i]));
  }
  return words;
}

// An argument vector over `words` (argv[argc] is nullptr); the strings are
// copied so that the parser may permute and keep pointers while it runs.
struct argv_words {
  std::vector<std::vector<char>> store;
  std::vector<char *> argv;
  explicit argv_words(const std::vector<std::string> &words) {
    store.reserve(words.size());
    for (const std::string &w : words) {
      store.emplace_back(w.begin(), w.end());
      store.back().push_back('\0');
    }
    for (std::vector<char> &s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(argv.size()) - 1; }
};

// Standard output goes to /dev/null for the whole run; the stream stderr
// only while the tool runs. The descriptor 2 stays as it is: the
// sanitizers and libFuzzer report on it, also from inside the tool.
struct quiet {
  FILE *null_stream = nullptr;
  FILE *saved = nullptr;
  quiet() {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    null_stream = fopen("/dev/null", "w");
    if (null_stream == nullptr) abort();
  }
  void begin() {
    saved = stderr;
    stderr = null_stream;
  }
  void end() { stderr = saved; }
};

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// A folder of its own in /dev/shm for the process ("/dev/shm/upfw-fuzz-"
// and a unique part), removed with everything in it at exit.
struct scratch_dir {
  char dir[64] = "";
  bool made = false;
  scratch_dir() {
    snprintf(dir, sizeof dir, "/dev/shm/upfw-fuzz-XXXXXX");
    made = mkdtemp(dir) != nullptr;
  }
  ~scratch_dir() {
    if (made) nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  std::string path(const char *rel) const { return std::string(dir) + rel; }

  // File `rel` ("/tmp/sensor_type") with exactly these bytes.
  void put(const char *rel, const void *data, size_t len) const {
    FILE *f = fopen(path(rel).c_str(), "wb");
    if (f == nullptr) abort();
    if (len > 0 && fwrite(data, 1, len, f) != len) abort();
    fclose(f);
  }
  void put(const char *rel, const std::string &bytes) const { put(rel, bytes.data(), bytes.size()); }
  void remove_file(const char *rel) const { unlink(path(rel).c_str()); }
  void present(const char *rel, bool yes) const {
    if (yes)
      put(rel, "", 0);
    else
      remove_file(rel);
  }
};

// A small sim camera: dev/mtd1 and dev/mtd2 (NAND, 512 KiB, 128 KiB
// blocks) holding an environment, and empty folders for the camera files.
// Made once per process, removed at exit.
struct sim_root : scratch_dir {
  bool ready = false;

  sim_root() {
    if (!made) return;
    const char *subdirs[] = {"/dev", "/sys", "/sys/class", "/sys/class/mtd", "/sim", "/tmp", "/proc",
                             "/mnt", "/mnt/nand", "/mnt/nand2", "/opt", "/opt/app", "/opt/app/libs"};
    for (const char *s : subdirs) mkdir(path(s).c_str(), 0755);
    const env_fixture_mtd nand = {"nand", 0x80000, 0x20000, nullptr};
    if (env_fixture_make_mtd(dir, 1, &nand) != 0 || env_fixture_make_mtd(dir, 2, &nand) != 0) return;
    static uint8_t image[0x40000];
    const char *entries[] = {"bootdelay=1"};
    if (env_build_image(image, sizeof image, 1, entries, 1) != 0) return;
    if (env_fixture_put_image(dir, 1, image, sizeof image) != 0) return;
    setenv("UPFW_SIM_ROOT", dir, 1);
    if (plat_init() != 0 || hs_env_open() != 0) return;
    ready = true;
  }
  ~sim_root() { hs_env_close(); }

  // The sim appends a line for every operation: keep the trace small.
  void clear_trace() const { (void)!truncate(path("/sim/trace.log").c_str(), 0); }
};

// Replaces every variable of the loaded environment, in memory only, by
// `entries` ("name=value" each, in order); entries that no longer fit are
// left out. Only the bytes the previous input used are cleared.
inline void set_env(const std::vector<std::string> &entries) {
  static size_t used = 0;
  char *data = env_store.data;
  const size_t size = env_data_size();
  memset(data, 0, used < size ? used : size);
  size_t pos = 0;
  for (const std::string &e : entries) {
    if (e.empty() || pos + e.size() + 2 > size) continue;  // an empty entry would end the list
    memcpy(data + pos, e.data(), e.size());
    pos += e.size() + 1;
  }
  used = pos + 1;
}

}  // namespace fz
