// Making a folder and the folders above it.
#include "common/folders.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace {

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(MakeFolders, MakesMissingParentsAndKeepsExistingOnes) {
  const std::string dir = ts::make_temp_dir("folders_test.");
  ASSERT_FALSE(dir.empty());
  char failed[256] = "untouched";
  ASSERT_EQ(make_folders((dir + "/a/b/c").c_str(), failed, sizeof failed), 0);
  EXPECT_TRUE(is_dir(dir + "/a/b/c"));
  EXPECT_STREQ(failed, "untouched");
  // Again, and with a trailing slash and a doubled one: all there already.
  EXPECT_EQ(make_folders((dir + "/a/b/c").c_str(), nullptr, 0), 0);
  EXPECT_EQ(make_folders((dir + "/a//b/d/").c_str(), nullptr, 0), 0);
  EXPECT_TRUE(is_dir(dir + "/a/b/d"));

  // A file in the way: the folder below it cannot be made, and is named.
  ts::write_file(dir + "/a/file", "x");
  errno = 0;
  EXPECT_EQ(make_folders((dir + "/a/file/e/f").c_str(), failed, sizeof failed), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(std::string(failed), dir + "/a/file/e");
  EXPECT_FALSE(ts::exists(dir + "/a/file/e"));

  EXPECT_EQ(make_folders("", failed, sizeof failed), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(ts::remove_tree(dir));
}

TEST(MakeFolders, RelativePath) {
  const std::string dir = ts::make_temp_dir("folders_test.");
  ASSERT_FALSE(dir.empty());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const int rc = make_folders("x/y", nullptr, 0);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(is_dir(dir + "/x/y"));
  EXPECT_TRUE(ts::remove_tree(dir));
}

}  // namespace
