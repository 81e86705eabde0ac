// The install's signals and the one-run lock, on the device side (the same
// calls as in the sim): holds that nest, a stop remembered and answered
// after the last release, a held SIGINT that survives a shell command,
// SIGPIPE that no longer ends the process, and a flock that excludes a
// second holder until the first lets go. Commands started under a hold are
// out of reach of signals to the tool's process group.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

// Runs `body` in a child process (signal handlers and masks are the
// process's own); its wait status.
template <typename F>
int in_child(F body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int st = -1;
  waitpid(pid, &st, 0);
  return st;
}

class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("UPFW_SIM_ROOT");
    ASSERT_EQ(plat_init(), 0);
  }
};

// Exit 0 when every step saw what it should; otherwise the failed step.
TEST_F(StopSignals, CaughtStopIsHeldUntilTheLastReleaseAndSurvivesACommand) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    const int st = in_child([sig] {
      plat_stop_catch();
      if (plat_stop_requested() != 0) return 1;
      plat_stop_hold();
      plat_stop_hold();
      raise(sig);
      if (plat_stop_requested() != 0) return 2;
      // system(3) manners must not throw a held SIGINT away.
      if (plat_system("exit 0") != 0) return 3;
      plat_stop_release();
      if (plat_stop_requested() != 0) return 4;
      plat_stop_release();
      if (plat_stop_requested() != sig) return 5;
      plat_stop_release();  // one too many changes nothing
      if (plat_stop_requested() != sig) return 6;
      return 0;
    });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "signal " << sig << ": status " << st;
  }
}

// A command run under a hold has a process group of its own: a signal to
// the tool's group (Ctrl-C, a dropped session) never reaches it, whatever
// its shell does with the inherited mask; outside a hold it shares the
// tool's group as system(3) would.
TEST_F(StopSignals, CommandUnderAHoldRunsInAGroupOfItsOwn) {
  const int st = in_child([] {
    setpgid(0, 0);  // a group of this child alone: the test never gets the signal
    plat_stop_catch();
    {
      plat_stop_guard hold;
      // The command signals its own group: itself (whether it dies of it
      // depends on what its shell does with the inherited mask), not this
      // process.
      plat_system("kill -TERM 0");
    }
    if (plat_stop_requested() != 0) return 1;
    // Without the hold the same command reaches this process.
    plat_system("kill -TERM 0");
    return plat_stop_requested() == SIGTERM ? 0 : 2;
  });
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(StopSignals, UncaughtStopEndsTheProcessAtTheReleaseNotBefore) {
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  const int st = in_child([&] {
    close(pipefd[0]);
    {
      plat_stop_guard hold;
      raise(SIGTERM);
      (void)!write(pipefd[1], "held", 4);  // still alive under the hold
    }
    (void)!write(pipefd[1], "after", 5);  // never reached
    return 0;
  });
  close(pipefd[1]);
  char buf[16] = {0};
  const ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  EXPECT_EQ(std::string("held"), std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
}

TEST_F(StopSignals, WriteToAPipeWithoutReaderFailsInsteadOfEndingTheProcess) {
  const int st = in_child([] {
    signal(SIGPIPE, SIG_DFL);
    plat_stop_catch();
    int fds[2];
    if (pipe(fds) != 0) return 1;
    close(fds[0]);
    if (plat_write(fds[1], "x", 1) != -1 || errno != EPIPE) return 2;
    return plat_stop_requested() == 0 ? 0 : 3;  // not a stop
  });
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(StopSignals, LockExcludesASecondHolderUntilTheFirstLetsGo) {
  const std::string dir = ts::make_temp_dir("upfw-lock-");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/update.lock";
  const int first = plat_lock_file(path.c_str());
  ASSERT_GE(first, 0);
  EXPECT_NE(0, fcntl(first, F_GETFD) & FD_CLOEXEC);
  EXPECT_GE(first, 100);
  // Another open of the file is another holder, as another process is.
  errno = 0;
  EXPECT_EQ(-1, plat_lock_file(path.c_str()));
  EXPECT_EQ(EWOULDBLOCK, errno);
  // A process that ends lets go of its lock, however it ends.
  const int st = in_child([&] { return plat_lock_file(path.c_str()) < 0 && errno == EWOULDBLOCK ? 0 : 1; });
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  close(first);
  const int second = plat_lock_file(path.c_str());
  EXPECT_GE(second, 0);
  if (second >= 0) close(second);
  // Never through a link put in the file's place.
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, symlink((dir + "/elsewhere").c_str(), path.c_str()));
  EXPECT_EQ(-1, plat_lock_file(path.c_str()));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_FALSE(ts::exists(dir + "/elsewhere"));
  ts::remove_tree(dir);
}

}  // namespace
