// Test support for the environment store. The first half is a minimal sim
// root for exercising the store on its own: the two environment partitions
// /dev/mtd1 and /dev/mtd2 with their sysfs description, bin/sh and bin/sync,
// and the sim/ folder; it is plain POSIX, so the store's fuzz target and its
// benchmark use it too (they define UPFW_TEST_SUPPORT_PLAIN first). The
// second half, for the store's GoogleTest cases, lays copies into that root,
// reads the trace and runs a driver program as a subprocess.
#pragma once


#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Puts a device table of the caller's in place of the built-in one for the
// next loads (nullptr: the built-in one again), e.g. a copy of a few KiB,
// so that a fuzz target or test does not pay a 256 KiB CRC per load. The
// table (two rows, see fwenv_internal.h) must outlive its use.
struct env_device;
void env_use_device_table(const env_device *table);

struct env_fixture_mtd {
  const char *type;    // "nand", "nor", "mlc-nand", ...
  uint32_t size;       // device bytes (multiple of erasesize)
  uint32_t erasesize;  // sim erase-block size
  const char *bad;     // sim_bad_blocks content, or nullptr
};

inline int env_fixture_write(const char *path, const void *data, size_t len) {
  FILE *f = fopen(path, "wb");
  if (f == nullptr) return -1;
  const int rc = fwrite(data, 1, len, f) == len ? 0 : -1;
  return fclose(f) == 0 ? rc : -1;
}

inline int env_fixture_write_text(const char *root, int mtd, const char *file, const char *text) {
  char path[512];
  snprintf(path, sizeof path, "%s/sys/class/mtd/mtd%d/%s", root, mtd, file);
  return env_fixture_write(path, text, strlen(text));
}

// Device mtdN of the root: `size` bytes of 0xFF and its sysfs files.
inline int env_fixture_make_mtd(const char *root, int n, const env_fixture_mtd *spec) {
  char path[512], text[32];
  uint8_t *bytes = (uint8_t *)malloc(spec->size);
  if (bytes == nullptr) return -1;
  memset(bytes, 0xFF, spec->size);
  snprintf(path, sizeof path, "%s/dev/mtd%d", root, n);
  int rc = env_fixture_write(path, bytes, spec->size);
  free(bytes);
  snprintf(path, sizeof path, "%s/sys/class/mtd/mtd%d", root, n);
  mkdir(path, 0755);
  snprintf(text, sizeof text, "%s\n", spec->type);
  rc |= env_fixture_write_text(root, n, "type", text);
  snprintf(text, sizeof text, "%u\n", (unsigned)spec->erasesize);
  rc |= env_fixture_write_text(root, n, "erasesize", text);
  rc |= env_fixture_write_text(root, n, "writesize", strcmp(spec->type, "nor") == 0 ? "1\n" : "2048\n");
  rc |= env_fixture_write_text(root, n, "oobsize", "64\n");
  if (spec->bad != nullptr) {
    snprintf(text, sizeof text, "%s\n", spec->bad);
    rc |= env_fixture_write_text(root, n, "sim_bad_blocks", text);
  }
  return rc;
}

// Links DIR/bin/NAME to the host's program of that name.
inline void env_fixture_link(const char *root, const char *name) {
  const char *dirs[] = {"/bin/", "/usr/bin/"};
  char host[256], link_path[512];
  for (const char *d : dirs) {
    snprintf(host, sizeof host, "%s%s", d, name);
    if (access(host, X_OK) != 0) continue;
    snprintf(link_path, sizeof link_path, "%s/bin/%s", root, name);
    if (symlink(host, link_path) != 0) return;
    return;
  }
}

// Makes a fresh root in a new temp dir under `base` ("/tmp", or "/dev/shm"
// for a fuzz target, whose flash files change at every input), written to
// root[size]. 0 or -1.
inline int env_fixture_make_root(char *root, size_t size, const env_fixture_mtd *mtd1,
                                 const env_fixture_mtd *mtd2, const char *base = "/tmp") {
  if (snprintf(root, size, "%s/upfw-env-XXXXXX", base) >= (int)size) return -1;
  if (mkdtemp(root) == nullptr) return -1;
  const char *subdirs[] = {"/dev", "/sys", "/sys/class", "/sys/class/mtd", "/bin", "/sim", "/tmp"};
  char path[512];
  for (const char *s : subdirs) {
    snprintf(path, sizeof path, "%s%s", root, s);
    mkdir(path, 0755);
  }
  if (env_fixture_make_mtd(root, 1, mtd1) != 0 || env_fixture_make_mtd(root, 2, mtd2) != 0) return -1;
  env_fixture_link(root, "sh");
  env_fixture_link(root, "sync");
  return 0;
}

// Writes `len` bytes of `image` at offset 0 of DIR/dev/mtdN. 0 or -1.
inline int env_fixture_put_image(const char *root, int n, const uint8_t *image, size_t len) {
  char path[512];
  snprintf(path, sizeof path, "%s/dev/mtd%d", root, n);
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return -1;
  const int rc = pwrite(fd, image, len, 0) == (ssize_t)len ? 0 : -1;
  close(fd);
  return rc;
}

// Flash traffic of one operation on one device, from DIR/sim/trace.log:
// how many `OP DEV ...` lines succeeded and the sum of their last fields
// (the byte count of reads and writes, the length of erases).
struct env_fixture_traffic {
  unsigned ops;
  uint64_t bytes;
};

inline env_fixture_traffic env_fixture_count(const char *root, const char *op, const char *dev) {
  env_fixture_traffic t = {0, 0};
  char path[512], prefix[64], line[1024];
  snprintf(path, sizeof path, "%s/sim/trace.log", root);
  const int plen = snprintf(prefix, sizeof prefix, "%s %s ", op, dev);
  FILE *f = fopen(path, "r");
  if (f == nullptr) return t;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, prefix, (size_t)plen) != 0 || strstr(line, " failed") != nullptr) continue;
    const char *last = strrchr(line, ' ');
    t.ops++;
    t.bytes += strtoull(last + 1, nullptr, 0);
  }
  fclose(f);
  return t;
}

// Removes a root made by env_fixture_make_root (and nothing else).
inline void env_fixture_remove_root(const char *root) {
  const bool ours = strncmp(root, "/tmp/upfw-env-", 14) == 0 || strncmp(root, "/dev/shm/upfw-env-", 18) == 0;
  if (!ours || strchr(root, '\'') != nullptr) return;
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", root);
}

#ifndef UPFW_TEST_SUPPORT_PLAIN


#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/le.h"
#include "fwenv/fwenv.h"
#include "fwenv/fwenv_internal.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace envtest {

constexpr uint32_t kImageSize = 0x40000;
constexpr uint32_t kBlock = 0x80000;

using mtd_spec = env_fixture_mtd;

constexpr mtd_spec kNand = {"nand", 0x100000, 0x20000, nullptr};
constexpr mtd_spec kNor = {"nor", 0x100000, 0x10000, nullptr};

inline void write_file(const std::string &path, const void *data, size_t len) {
  ASSERT_EQ(env_fixture_write(path.c_str(), data, len), 0) << path;
}
inline void write_text(const std::string &path, const std::string &text) {
  write_file(path, text.data(), text.size());
}
using ts::read_file;

inline void set_bad_blocks(const std::string &root, int n, const char *bad) {
  const std::string text = std::string(bad) + "\n";
  ASSERT_EQ(env_fixture_write_text(root.c_str(), n, "sim_bad_blocks", text.c_str()), 0);
}

// A fresh sim root in a temp dir with /dev/mtd1 and /dev/mtd2.
inline std::string make_root(const mtd_spec &mtd1 = kNand, const mtd_spec &mtd2 = kNand) {
  char root[64];
  EXPECT_EQ(env_fixture_make_root(root, sizeof root, &mtd1, &mtd2), 0);
  return root;
}

inline void remove_root(const std::string &root) { env_fixture_remove_root(root.c_str()); }

// Writes `image` at offset 0 of /dev/mtdN as it is, or with its CRC word
// set to match its data area (`seal`).
inline void put_raw_copy(const std::string &root, int n, std::vector<uint8_t> image, bool seal) {
  if (seal) {
    const uint32_t crc = crc32(0, image.data() + ENV_DATA_OFFSET, image.size() - ENV_DATA_OFFSET);
    le32_put(image.data() + ENV_CRC_OFFSET, crc);
  }
  ASSERT_EQ(env_fixture_put_image(root.c_str(), n, image.data(), image.size()), 0);
}

// Writes a built image (flags, entries) at offset 0 of /dev/mtdN; `corrupt`
// flips one data byte after the CRC was computed.
inline void put_copy(const std::string &root, int n, uint8_t flags, std::vector<const char *> entries,
                     bool corrupt = false) {
  std::vector<uint8_t> image(kImageSize);
  ASSERT_EQ(env_build_image(image.data(), image.size(), flags, entries.data(), entries.size()), 0);
  if (corrupt) image[ENV_DATA_OFFSET + 1] ^= 0x01;
  put_raw_copy(root, n, image, false);
}

// Raw bytes of /dev/mtdN in the sim root.
inline std::string flash(const std::string &root, int n) {
  return read_file(root + "/dev/mtd" + std::to_string(n));
}

// Points the platform layer at the sim root and loads the store;
// returns hs_env_open's result.
inline int load(const std::string &root) {
  setenv("UPFW_SIM_ROOT", root.c_str(), 1);
  if (plat_init() != 0) return -100;
  return hs_env_open();
}

// Writes DIR/sim/faults and restarts the platform layer, which reads the
// file (and starts its counts) at start-up. The loaded store is kept.
inline void arm_faults(const std::string &root, const char *lines) {
  write_text(root + "/sim/faults", lines);
  ASSERT_EQ(plat_init(), 0);
}

// Equal byte strings, or where they first differ (never the whole dump).
inline ::testing::AssertionResult same_bytes(const std::string &a, const std::string &b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  return ::testing::AssertionFailure() << "sizes " << a.size() << "/" << b.size() << ", first difference at 0x"
                                       << std::hex << i;
}

// Lines of the trace that begin with `prefix`; emptying the trace.
using ts::clear_trace;
using ts::trace_lines;

using traffic = env_fixture_traffic;
inline traffic trace_traffic(const std::string &root, const char *op, const char *dev) {
  return env_fixture_count(root.c_str(), op, dev);
}

// Runs argv[0] with the arguments, its output dropped; returns the wait
// status.
inline int run_program(const std::vector<std::string> &args) { return ts::run_program(args).wait_status; }

}  // namespace envtest
#endif  // UPFW_TEST_SUPPORT_PLAIN
