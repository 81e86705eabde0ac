// Shared pieces of the parser fuzz targets: an input cut into words, a
// small sim camera in /dev/shm made once per process (the two environment
// partitions and the folders the tool reads, the sim's trace off), the
// loaded environment's variables replaced in memory for each input (a
// write-back would cost two CRCs over the whole environment per input), and
// the tool's console output kept away from the fuzzer's.
#pragma once

#include <fcntl.h>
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
#include "sim/sim.h"
#include "tests/support/files.h"

namespace fz {

// The input cut at every `sep` byte into words (the last may be empty),
// each in an allocation of its own of exactly its length and terminator, so
// that the sanitizer sees a read past a word's end. The empty words share
// one such allocation of a single byte: an input of mostly separators
// would otherwise cost an allocation per byte. `first`, when given,
// comes before the input's words (a program name). argv() is an argument
// vector over the words, ending in nullptr, which a parser may permute.
// The words are freed at the end of the input's run: memory kept from one
// input to the next would make libFuzzer look for leaks after every input.
class words {
 public:
  words(const uint8_t *data, size_t size, char sep = '\0', const char *first = nullptr) {
    size_t n = first != nullptr ? 2 : 1;
    for (const uint8_t *p = data, *end = data + size; (p = static_cast<const uint8_t *>(memchr(p, sep, end - p)));)
      n++, p++;
    own_.reserve(n);
    len_.reserve(n);
    if (first != nullptr) add(first, strlen(first));
    for (size_t at = 0;;) {
      const void *cut = memchr(data + at, sep, size - at);
      const size_t len = cut ? static_cast<size_t>(static_cast<const uint8_t *>(cut) - (data + at)) : size - at;
      add(reinterpret_cast<const char *>(data + at), len);
      if (cut == nullptr) break;
      at += len + 1;
    }
    finish();
  }
  // Words given as strings (a fixed command line of the harness).
  explicit words(const std::vector<std::string> &list) {
    own_.reserve(list.size());
    len_.reserve(list.size());
    for (const std::string &w : list) add(w.data(), w.size());
    finish();
  }
  ~words() {
    for (char *w : own_)
      if (w != empty_) free(w);
    free(empty_);
  }
  words(const words &) = delete;
  words &operator=(const words &) = delete;

  size_t count() const { return len_.size(); }
  // Word i as the input had it; argv() may have permuted the pointers since.
  const char *operator[](size_t i) const { return own_[i]; }
  size_t len(size_t i) const { return len_[i]; }
  char **argv() { return argv_.data(); }
  int argc() const { return static_cast<int>(len_.size()); }

 private:
  void finish() {
    argv_.reserve(own_.size() + 1);
    argv_.assign(own_.begin(), own_.end());
    argv_.push_back(nullptr);
  }
  void add(const char *text, size_t len) {
    if (len == 0 && empty_ != nullptr) {
      own_.push_back(empty_);
      len_.push_back(0);
      return;
    }
    char *w = static_cast<char *>(malloc(len + 1));
    if (w == nullptr) abort();
    if (len == 0) empty_ = w;
    memcpy(w, text, len);
    w[len] = '\0';
    own_.push_back(w);
    len_.push_back(len);
  }
  std::vector<char *> own_;  // the words in input order, freed at the end
  std::vector<size_t> len_;
  std::vector<char *> argv_;
  char *empty_ = nullptr;  // the empty words' one allocation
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
    if (made) ts::remove_tree(dir);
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
// Made once per process, removed at exit. The sim's trace is off: a line
// for every operation would be a write to the trace file per operation,
// and nothing reads it here.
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
    if (plat_init() != 0) return;
    sim_trace_enable(0);
    if (hs_env_open() != 0) return;
    ready = true;
  }
  ~sim_root() { hs_env_close(); }

  // File `rel` with `len` bytes at `bytes`, or absent (nullptr). The tool
  // only reads the camera's files: each is written or removed only when
  // this input wants it otherwise than the one before. What a file holds is
  // remembered by length and hash, so that no memory is kept from one input
  // to the next (libFuzzer would look for leaks after each such input).
  void keep(const char *rel, const char *bytes, size_t len) {
    file *f = files;
    while (f->rel != nullptr && strcmp(f->rel, rel) != 0) f++;
    if (f == files + sizeof files / sizeof files[0] - 1) abort();  // more files than places
    if (bytes == nullptr) {
      if (f->rel != nullptr && f->present) remove_file(rel);
      if (f->rel != nullptr) f->present = false;
      return;
    }
    uint64_t hash = 14695981039346656037ull ^ len;  // FNV-1a
    for (size_t i = 0; i < len; i++) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
    if (f->rel != nullptr && f->present && f->hash == hash) return;
    put(rel, bytes, len);
    *f = file{rel, true, hash};
  }
  void keep(const char *rel, const std::string *bytes) {
    keep(rel, bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0);
  }

 private:
  struct file {
    const char *rel;  // a string literal of the target
    bool present;
    uint64_t hash;
  };
  file files[16] = {};
};

// Replaces every variable of the loaded environment, in memory only, by
// the entries added ("name=value" each, in order, the name part and the
// value part given apart); entries that no longer fit are left out. Only
// the bytes the previous input used are cleared.
class env_fill {
 public:
  env_fill() : data_(env_store.data), size_(env_data_size()) { memset(data_, 0, used() < size_ ? used() : size_); }
  ~env_fill() { used() = pos_ + 1; }
  env_fill(const env_fill &) = delete;
  env_fill &operator=(const env_fill &) = delete;

  void add(const char *head, size_t head_len, const char *tail = "", size_t tail_len = 0) {
    const size_t len = head_len + tail_len;
    if (len == 0 || pos_ + len + 2 > size_) return;  // an empty entry would end the list
    memcpy(data_ + pos_, head, head_len);
    memcpy(data_ + pos_ + head_len, tail, tail_len);
    pos_ += len + 1;
  }

 private:
  static size_t &used() {
    static size_t bytes = 0;
    return bytes;
  }
  char *data_;
  size_t size_;
  size_t pos_ = 0;
};

// The environment's variables are the words from `from` on.
inline void set_env(const words &entries, size_t from = 0) {
  env_fill env;
  for (size_t i = from; i < entries.count(); i++) env.add(entries[i], entries.len(i));
}

}  // namespace fz
