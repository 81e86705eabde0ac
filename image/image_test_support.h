// Test support of the image tests: a temp directory with an image path,
// and whole-file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "tests/support/test_support.h"

using ts::read_file;
using ts::write_file;

// A fresh temp directory per test with the image path dir/fw.bin, the
// device platform (no sim root) and that path registered as the
// operator's own.
class ImageTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = ts::make_temp_dir("upfw-image-");
    ASSERT_FALSE(dir.empty());
    img = dir + "/fw.bin";
    unsetenv("UPFW_SIM_ROOT");
    ASSERT_EQ(plat_init(), 0);
    plat_set_literal_path(img.c_str());
  }
  void TearDown() override {
    plat_set_literal_path(nullptr);
    unsetenv("UPFW_SIM_ROOT");
    plat_init();
    ts::remove_tree(dir);
  }
  std::string dir;
  std::string img;
};

