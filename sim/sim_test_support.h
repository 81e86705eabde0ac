// Test fixture: a small simulated camera laid out by hand in a temporary
// folder, with the sim started on it for this process.
//   mtd0  NAND, 2048-byte pages, 64 spare, 128 KiB blocks, 8 blocks, erased
//   mtd1  NOR, 64 KiB blocks, 2 blocks, erased
//   dev/i2c-2 (bytes 0x40 + register), dev/mem, proc/mounts, bin/sleep
#pragma once

#include "platform/platform.h"
#include "sim/sim.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace simtest {

// Geometry of mtd0 as SetUp builds it: 8 blocks of 128 KiB (131072 bytes) make a 1048576-byte file
// of 0xFF bytes, which is 512 pages of 2048 bytes.
constexpr uint32_t k_block = 128 * 1024;
constexpr uint32_t k_page = 2048;
constexpr uint32_t k_blocks = 8;

using ts::lines_of;
using ts::read_file;
using ts::remove_tree;
using ts::write_file;

// Each test gets its own temporary camera: SetUp lays out the files and then starts the sim on
// them; TearDown clears the environment, re-runs platform setup, and deletes the tree.
class SimCamera : public ::testing::Test {
 protected:
  // Holds the path that realpath returns for the temporary folder, so any symbolic links in the
  // temporary location are already resolved.
  std::string root;

  void SetUp() override {
    const std::string made = ts::make_temp_dir("upfw-plat-");
    ASSERT_FALSE(made.empty());
    char real[PATH_MAX];
    ASSERT_NE(realpath(made.c_str(), real), nullptr);
    root = real;
    // The results of mkdir are not checked. Each parent is listed before its children (/sys, then
    // /sys/class, then /sys/class/mtd) because mkdir makes only the last part of a path.
    for (const char *d : {"/dev", "/sys", "/sys/class", "/sys/class/mtd", "/proc", "/sim", "/bin", "/usr",
                          "/usr/sbin", "/mnt", "/mnt/nand4", "/tmp"})
      mkdir((root + d).c_str(), 0755);
    add_mtd(0, "nand", k_block, k_page, 64, k_blocks);
    // The NOR part has a writesize of 1 and no spare bytes, so its file is 2 × 64 KiB = 131072
    // bytes of 0xFF.
    add_mtd(1, "nor", 64 * 1024, 1, 0, 2);
    std::string eeprom;
    // Register i holds 0x40 + i, so register 0 reads 0x40 and register 31 reads 0x5f.
    for (int i = 0; i < 32; i++) eeprom.push_back(static_cast<char>(0x40 + i));
    write_file(root + "/dev/i2c-2", eeprom);
    write_file(root + "/dev/mem", "");
    // /mnt/nand4 is listed twice, once as ubifs and once as tmpfs, and /mnt/nand44 begins with the
    // same text.
    write_file(root + "/proc/mounts",
               "ubi0:rootfs / ubifs rw 0 0\n"
               "ubi1:ai /mnt/nand4 ubifs rw 0 0\n"
               "ubi1:ai2 /mnt/nand44 ubifs rw 0 0\n"
               "tmpfs /mnt/nand4 tmpfs rw 0 0\n");
    // Each ASSERT here returns from SetUp on failure, so start() never runs on a camera that is
    // only half built.
    for (const char *prog : {"sleep", "grep"})
      ASSERT_EQ(symlink((std::string("/bin/") + prog).c_str(), (root + "/bin/" + prog).c_str()), 0);
    // Runs last, after every file the sim reads is in place.
    start();
  }

  // Both variables are removed before plat_init runs again, so that call sees no sim root. Only
  // then is the tree deleted.
  void TearDown() override {
    unsetenv("UPFW_SIM_ROOT");
    unsetenv("UPFW_SIM_REAL_SLEEP");
    plat_set_literal_path(nullptr);
    plat_init();
    remove_tree(root);
  }

  // (Re)starts the sim on this camera, as the tool does at its start.
  void start() {
    // Overwrite is set to 1, so a second start() replaces the root rather than keeping an earlier
    // value.
    setenv("UPFW_SIM_ROOT", root.c_str(), 1);
    ASSERT_EQ(plat_init(), 0);
    ASSERT_EQ(plat_sim_active(), 1);
  }

  // Writes each geometry value as decimal text with a trailing newline under sys/class/mtd/mtdN.
  void add_mtd_files(int n, const char *type, uint32_t erasesize, uint32_t writesize, uint32_t oobsize) {
    std::string sys = root + "/sys/class/mtd/mtd" + std::to_string(n);
    mkdir(sys.c_str(), 0755);
    write_file(sys + "/type", std::string(type) + "\n");
    write_file(sys + "/erasesize", std::to_string(erasesize) + "\n");
    write_file(sys + "/writesize", std::to_string(writesize) + "\n");
    write_file(sys + "/oobsize", std::to_string(oobsize) + "\n");
  }

  void add_mtd(int n, const char *type, uint32_t erasesize, uint32_t writesize, uint32_t oobsize, uint32_t blocks) {
    add_mtd_files(n, type, erasesize, writesize, oobsize);
    // erasesize is widened to size_t before the multiply, so a large erasesize times the block
    // count does not wrap in 32 bits.
    write_file(root + "/dev/mtd" + std::to_string(n), std::string(static_cast<size_t>(erasesize) * blocks, '\xff'));
  }

  void set_bad(int mtd, const std::string &list) {
    write_file(root + "/sys/class/mtd/mtd" + std::to_string(mtd) + "/sim_bad_blocks", list);
  }

  std::string flash(int mtd) { return read_file(root + "/dev/mtd" + std::to_string(mtd)); }
  void fill_flash(int mtd, char byte) {
    // Keeps the flash file at its current length and replaces every byte with the given one.
    write_file(root + "/dev/mtd" + std::to_string(mtd), std::string(flash(mtd).size(), byte));
  }

  std::vector<std::string> trace() { return lines_of(ts::trace_text(root)); }
  void clear_trace() { write_file(root + "/sim/trace.log", ""); }
  // Matches whole lines only: a line that merely begins with the given text does not count.
  bool traced(const std::string &line) {
    for (const auto &l : trace())
      if (l == line) return true;
    return false;
  }
  size_t count_prefix(const std::string &prefix) { return static_cast<size_t>(ts::trace_count(root, prefix)); }

  // Links a stand-in of the camera's programs into the camera.
  void link_standin(const std::string &camera_path) {
    // symlink fails if the path already exists. camera_path is appended to root as it stands, so
    // it must begin with '/'.
    ASSERT_EQ(symlink(UPFW_BIN_DIR "/upfw-sim-standin", (root + camera_path).c_str()), 0);
  }
};

}  // namespace simtest
