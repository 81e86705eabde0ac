// The files the update tool writes on the camera (the result and progress
// logs, the writer's marker, the open-file snapshot of its lsof command) are
// never written through a symbolic link put at their path: the link goes,
// its target stays as it was, and a new file of the tool's own takes its
// place.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "upgrade/upgrade_test_support.h"

namespace {

constexpr uint32_t KiB = 1024;
// A product code whose AI type code matches an image mask of 0x10, and a
// 512 MiB boot loader (an image for the 1 GiB build must bring its own).
const char *const camera_options = "--eeprom TSV6A2B0C1D2E3F4G5H40J8K9L000MXY --uboot-version 0x2d070301";
const char *const victim_text = "a file outside the camera that nobody may change\n";

// How the tool is run on the camera with the link.
enum class job {
  update,       // -u of a good image: the update succeeds
  refused,      // -u of an image the compatibility gate refuses
  mounts_busy,  // -u while the AI partition never unmounts: lsof and killall run
};

struct own_file_case {
  const char *name;
  const char *path;  // the camera path the tool writes
  bool dangling;     // the link names a file that does not exist yet
  job run;
  int status;
  const char *message;  // on standard error; "" for none required
};

void PrintTo(const own_file_case &c, std::ostream *os) { *os << c.name; }

const char *const relinked = " is a symbolic link: replaced by a file of its own\n";

class OwnFilesTest : public ::testing::TestWithParam<own_file_case> {
 protected:
  void SetUp() override {
    UPFW_SKIP_WITHOUT_SIM();
    if (!kit::have_tool("update")) GTEST_FAIL() << "bin/update not built";
    work_ = kit::temp_dir();
    kit::write_file(work_ + "/ker.bin", kit::payload(20 * KiB + 10, 31));
    kit::write_file(work_ + "/fs.bin", kit::payload(40 * KiB, 32));
    const std::string payloads = " --ker " + work_ + "/ker.bin --fs " + work_ + "/fs.bin";
    good_ = kit::pack(work_, "good.bin", "--version 45.7.0.81 --date 2024/3/1 --ai-mask 0x10" + payloads);
    other_line_ = kit::pack(work_, "other.bin", "--version 46.7.0.81 --date 2024/3/1 --ai-mask 0x10" + payloads);
    ASSERT_FALSE(good_.empty() || other_line_.empty());
  }
  void TearDown() override { kit::remove_tree(work_); }
  std::string work_, good_, other_line_;
};

bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TEST_P(OwnFilesTest, LinkAtTheToolsOwnFileIsReplacedAndItsTargetKept) {
  const own_file_case &c = GetParam();
  const std::string cam = kit::camera(std::string(camera_options) + (c.run == job::mounts_busy ? " --ai-mount" : ""));
  ASSERT_FALSE(cam.empty());
  if (c.run == job::mounts_busy) kit::write_file(cam + "/sim/umount_busy", "");
  const std::string victim = work_ + "/victim";
  if (!c.dangling) kit::write_file(victim, victim_text);
  const std::string at = cam + c.path;
  ASSERT_EQ(0, symlink(victim.c_str(), at.c_str())) << at;

  std::string out;
  const std::string image = c.run == job::refused ? other_line_ : good_;
  const int st = kit::run("env UPFW_SIM_ROOT=" + cam + " " + kit::bin("update") + " -u " + image, &out);
  EXPECT_EQ(c.status, st) << out;

  // The target is untouched: the same bytes, or still absent.
  if (c.dangling) {
    EXPECT_FALSE(kit::exists(victim)) << "created through the link: " << kit::read_file(victim);
  } else {
    EXPECT_EQ(victim_text, kit::read_file(victim));
  }
  // The path holds the tool's own file now.
  EXPECT_FALSE(is_link(at));
  EXPECT_TRUE(is_regular(at)) << at;
  if (*c.message) {
    EXPECT_NE(std::string::npos, out.find(std::string(c.path) + c.message)) << out;
  }

  // What the tool wrote went to its own file.
  const std::string log = kit::read_file(cam + "/mnt/nand/upfw.log");
  // The log holds the job's result; the exit status is its low 8 bits.
  const std::string code = std::to_string(c.status > 127 ? c.status - 256 : c.status) + "\n";
  EXPECT_EQ(0u, log.rfind(kit::record(code), 0)) << c.name;
  const std::string path = c.path;
  if (path == "/mnt/nand3/update.txt") {
    EXPECT_EQ(0u, kit::read_file(at).rfind("11111111111111\n", 0));
  }
  if (path == "/mnt/nand/upfw_prog.log") {
    EXPECT_NE(std::string::npos, kit::read_file(at).find("update success!\n0\n"));
  }
  kit::remove_tree(cam);
}

// A link to an existing file, and one to a file that does not exist (the
// open would create it through the link), at each path; the result log
// also where a refusal writes it with no removal before.
INSTANTIATE_TEST_SUITE_P(
    Paths, OwnFilesTest,
    ::testing::Values(
        own_file_case{"ResultLogOfARefusal", "/mnt/nand/upfw.log", false, job::refused, 241, relinked},
        own_file_case{"ResultLogDangling", "/mnt/nand/upfw.log", true, job::update, 0, relinked},
        own_file_case{"ProgressLog", "/mnt/nand/upfw_prog.log", false, job::update, 0, ""},
        own_file_case{"ProgressLogDangling", "/mnt/nand/upfw_prog.log", true, job::update, 0, relinked},
        own_file_case{"Marker", "/mnt/nand3/update.txt", false, job::update, 0, relinked},
        own_file_case{"MarkerDangling", "/mnt/nand3/update.txt", true, job::update, 0, relinked},
        // The shell's redirection of "lsof | grep nand > /mnt/nand/lsof.txt"
        // would follow a link: the file is removed before the command runs.
        own_file_case{"LsofSnapshot", "/mnt/nand/lsof.txt", false, job::mounts_busy, 0, ""},
        own_file_case{"LsofSnapshotDangling", "/mnt/nand/lsof.txt", true, job::mounts_busy, 0, ""}),
    [](const ::testing::TestParamInfo<own_file_case> &i) { return std::string(i.param.name); });
