// The fuzz targets' in-process shell answers greps of and echoes into a
// file it keeps in memory from memory, and leaves the file itself alone.
#include "fuzz/mem_shell.h"
#include "sim/sim_test_support.h"

namespace {

class MemShell : public simtest::SimCamera {};

// The lines that "cat PATH | grep WORD" gives, and its status.
std::string grep(const std::string &path, const char *word, int *status) {
  FILE *out = plat_popen_read(("cat " + path + " | grep " + word).c_str());
  if (out == nullptr) return "no stream";
  std::string text;
  char line[256];
  while (fgets(line, sizeof line, out) != nullptr) text += line;
  *status = plat_pclose(out);
  return text;
}

TEST_F(MemShell, KeptFileIsReadAndWrittenInMemory) {
  simtest::write_file(root + "/proc/mtd", "mtd0: 00100000 00020000 \"uboot\"\nmtd1: 00040000 00020000 \"env\"\n");
  ASSERT_EQ(mem_shell_start(), 0);
  ASSERT_EQ(mem_shell_keep("/proc/mtd"), 0);
  EXPECT_EQ(mem_shell_keep("/proc/none"), -1);
  simtest::write_file(root + "/proc/mtd", "changed behind it\n");
  char path[PATH_MAX];
  plat_shell_path("/proc/mtd", path, sizeof path);

  int status = -1;
  EXPECT_EQ(grep(path, "env", &status), "mtd1: 00040000 00020000 \"env\"\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(grep(path, "kernel", &status), "");
  EXPECT_EQ(status, 1 << 8);  // grep's status when no line holds the word

  EXPECT_EQ(grep(path, "env", &status), "mtd1: 00040000 00020000 \"env\"\n");  // asked again
  EXPECT_EQ(plat_system((std::string("echo 3 > ") + path).c_str()), 0);
  EXPECT_EQ(grep(path, "3", &status), "3\n");
  EXPECT_EQ(grep(path, "env", &status), "");  // not an answer kept from before the echo
  EXPECT_EQ(status, 1 << 8);
  EXPECT_EQ(simtest::read_file(root + "/proc/mtd"), "changed behind it\n");
  EXPECT_EQ(mem_shell_unknown(), 0u);
}

}  // namespace
