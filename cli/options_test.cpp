// The option parser on its own (cli_parse): which acting options it hands
// to the runner, in what order and with what argument, what it records in
// the option state, and that a refused command line returns instead of
// ending the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"

namespace {

std::string calls;
bool refuse_settings = false;

void help(void) { calls += "help;"; }
int version(void) {
  calls += "version;";
  return 0;
}
int show(void) {
  calls += cli.json ? "show-json;" : "show;";
  return 0;
}
int mark_good(void) {
  calls += "mark-good;";
  return 0;
}
int setting(int value, const char *arg) {
  calls += std::to_string(value) + "=" + arg + ";";
  return refuse_settings ? CLI_FAIL : 0;
}
bool progress_fd(const char *arg) {
  calls += std::string("fd=") + arg + ";";
  return std::string(arg) == "3";
}

const cli_runner recorder = {help, version, show, mark_good, setting, progress_fd};

struct parsed {
  int rc;
  std::string calls;
};

parsed parse(std::vector<std::string> words, bool refuse = false) {
  cli = cli_state{"/dev/shm/updateFM.bin", false, false, false, false, false, -1, false, nullptr, 5, 3600, 30};
  calls.clear();
  refuse_settings = refuse;
  words.insert(words.begin(), "update");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = cli_parse(static_cast<int>(words.size()), argv.data(), recorder);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return {rc, calls};
}

}  // namespace

TEST(CliParse, ActingOptionsRunInCommandLineOrder) {
  struct row {
    std::vector<std::string> words;
    bool refuse;
    int rc;
    const char *calls;
  } rows[] = {
      {{"-v", "--help", "--show"}, false, 0, "version;help;show;"},
      {{"--json", "--show"}, false, 0, "show-json;"},
      {{"-N", "SN1", "--bootcmd", "boot", "-D", "x"}, false, 0, "78=SN1;4=boot;68=x;"},
      {{"--progress-fd", "3", "--mark-good"}, false, 0, "fd=3;mark-good;"},
      // A refused value does not stop the parse; the command line fails.
      {{"--progress-fd", "-1", "-v"}, false, CLI_FAIL, "fd=-1;version;"},
      {{"-N", "SN1", "-v"}, true, CLI_FAIL, "78=SN1;version;"},
      // An unknown option stops the parse at once.
      {{"-v", "--nosuch", "--help"}, false, CLI_FAIL, "version;"},
      {{"-N"}, false, CLI_FAIL, ""},
  };
  for (const row &w : rows) {
    const parsed p = parse(w.words, w.refuse);
    EXPECT_EQ(w.rc, p.rc) << w.calls;
    EXPECT_EQ(w.calls, p.calls);
  }
}

TEST(CliParse, JobsAndTheImagePath) {
  parsed p = parse({"-u", "--check", "img.bin", "-a"});
  EXPECT_EQ(0, p.rc);
  EXPECT_TRUE(cli.upfw && cli.analysis && cli.check);
  EXPECT_FALSE(cli.list);
  EXPECT_STREQ("img.bin", cli.image_path);
  // Two positional words: the default image stays (the first pass refuses
  // such a command line before the parser runs).
  p = parse({"-l", "a.bin", "b.bin"});
  EXPECT_EQ(0, p.rc);
  EXPECT_TRUE(cli.list);
  EXPECT_STREQ("/dev/shm/updateFM.bin", cli.image_path);
}
