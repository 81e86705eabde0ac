// Test support for the environment store: a minimal sim root holding only
// the two environment partitions, plus helpers to lay copies into them,
// read the trace and run a driver binary as a subprocess.
#pragma once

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
#include "fwenv/env_sim_fixture.h"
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
    for (int i = 0; i < 4; i++) image[ENV_CRC_OFFSET + i] = (uint8_t)(crc >> (8 * i));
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
