// Test fixture of the bank module: a sim camera made by upfw-simcam with its
// environment loaded, removed at the end of the case.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fwenv/fwenv.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

class BankCameraTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hs_env_close();
    unsetenv("UPFW_SIM_ROOT");
    plat_init();
    if (!dir_.empty()) ts::remove_tree(dir_);
  }
  // A camera made with these upfw-simcam options and used by this process;
  // false when it could not be made.
  bool make(const std::vector<std::string> &options = {}) {
    dir_ = ts::make_temp_dir("upfw-bank-");
    if (dir_.empty()) return false;
    ts::run_result r = ts::create_camera(dir_, options);
    if (r.status != 0) {
      ADD_FAILURE() << "upfw-simcam create: " << r.out << r.err;
      return false;
    }
    setenv("UPFW_SIM_ROOT", dir_.c_str(), 1);
    return plat_init() == 0 && hs_env_open() == 0;
  }
  std::string dir_;
};

