// The device side on ordinary files and the host's shell: paths unchanged,
// plain I/O, MTD requests refused by a file that is no MTD device.
#include "platform/platform.h"
#if UPFW_TEST_HAVE_SIM
#include "sim/sim.h"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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

// A helper program is found beside the test's own executable, then in the
// folders of the list, a relative one taken from the executable's folder
// (as update finds upfw-fetch in ../libexec/upfw under any prefix); a file
// without the execute bit is passed over.
TEST_F(Device, HelperFoundBesideThenInTheListedFolders) {
  char exe[PATH_MAX] = "";
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string dir = exe;
  const std::string self = dir.substr(dir.rfind('/') + 1);
  dir.erase(dir.rfind('/'));
  // A folder beside the executable's own, reached as ../NAME.
  const std::string tag = "upfw-helper-test." + std::to_string(getpid());
  const std::string other = dir + "/../" + tag;
  ASSERT_EQ(0, mkdir(other.c_str(), 0755));
  const auto put = [](const std::string &path, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(0, chmod(path.c_str(), mode));
  };
  put(other + "/helper", 0755);
  put(other + "/plain", 0644);
  struct row {
    const char *name;
    std::string list;
    std::string found;  // empty: not found
  };
  const std::string rel = "../" + tag;
  const row rows[] = {
      {self.c_str(), "/nonexistent", dir + "/" + self},
      {"helper", "/nonexistent:" + rel, dir + "/" + rel + "/helper"},
      {"helper", rel + ":/nonexistent", dir + "/" + rel + "/helper"},
      {"helper", "/nonexistent:" + other, other + "/helper"},
      {"helper", "::" + rel, dir + "/" + rel + "/helper"},
      {"helper", "/nonexistent", ""},
      {"helper", "", ""},
      {"plain", rel + ":" + other, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " in \"" + r.list + "\"");
    char buf[PATH_MAX];
    const bool found = plat_find_helper(r.name, r.list.c_str(), buf, sizeof buf);
    EXPECT_EQ(!r.found.empty(), found);
    if (found) {
      EXPECT_EQ(r.found, buf);
    }
  }
  unlink((other + "/helper").c_str());
  unlink((other + "/plain").c_str());
  rmdir(other.c_str());
}

}  // namespace
