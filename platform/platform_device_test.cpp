// The device side on ordinary files and the host's shell: paths unchanged,
// plain I/O, MTD requests refused by a file that is no MTD device.
#include "platform/platform.h"
#if UPFW_TEST_HAVE_SIM
#include "sim/sim.h"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("UPFW_SIM_ROOT");
    ASSERT_EQ(plat_init(), 0);
#if UPFW_TEST_HAVE_SIM
    ASSERT_EQ(plat_sim_active(), 0);
#endif
  }
};

TEST_F(Device, PathsAndFilesAreTheHostsOwn) {
  char buf[64];
  EXPECT_STREQ(plat_path("/dev/mtd4", buf, sizeof buf), "/dev/mtd4");
  char tmpl[] = "/tmp/upfw-dev-XXXXXX";
  int fd0 = mkstemp(tmpl);
  ASSERT_GE(fd0, 0);
  close(fd0);
  int fd = plat_open(tmpl, O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat_pwrite(fd, "abcd", 4, 2), 4);
  char back[6] = {};
  EXPECT_EQ(plat_pread(fd, back, 6, 0), 6);
  EXPECT_EQ(std::string(back, 6), std::string("\0\0abcd", 6));
  // A regular file answers no MTD request.
  plat_mtd_info info{};
  EXPECT_EQ(plat_mtd_getinfo(fd, &info), -1);
  EXPECT_EQ(plat_mtd_getbadblock(fd, 0) < 0, true);
  EXPECT_EQ(plat_close(fd), 0);
  unlink(tmpl);
}

TEST_F(Device, ShellStatusAndOutput) {
  int status = plat_system("exit 5");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  FILE *out = plat_popen_read("echo hello");
  ASSERT_NE(out, nullptr);
  char line[16] = {};
  EXPECT_NE(fgets(line, sizeof line, out), nullptr);
  EXPECT_STREQ(line, "hello\n");
  EXPECT_EQ(plat_pclose(out), 0);
}

}  // namespace
