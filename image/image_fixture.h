// Test support of the image tests: a temp directory with an image path,
// and whole-file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

inline void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh temp directory per test with the image path dir/fw.bin, the
// device platform (no sim root) and that path registered as the
// operator's own.
class ImageTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/upfw-image-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    img = dir + "/fw.bin";
    unsetenv("UPFW_SIM_ROOT");
    ASSERT_EQ(plat_init(), 0);
    plat_set_literal_path(img.c_str());
  }
  void TearDown() override {
    plat_set_literal_path(nullptr);
    unsetenv("UPFW_SIM_ROOT");
    plat_init();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::string img;
};

