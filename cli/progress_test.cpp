// The rate rule of the progress output, driven the way the writer drives it
// (a first call with 0, one call per page, the end) against a clock the test
// moves: which lines reach the descriptor and how many redraws reach the
// terminal. No test here waits for time to pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint64_t kPage = 2048;

uint64_t g_now_ms = 0;
uint64_t test_clock() { return g_now_ms; }

// A --progress-fd reader: the lines written to a scratch file.
class ProgressRate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ts::make_temp_dir("progress");
    fd_ = open((dir_ + "/lines").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
    g_now_ms = 1000;
  }
  void TearDown() override {
    close(fd_);
    ts::remove_tree(dir_);
  }

  // The writer's hook for the descriptor (and the terminal with `tty`), on
  // the test's clock.
  const nand_progress *start(bool tty = false, uint64_t interval_ms = PROGRESS_INTERVAL_MS) {
    const nand_progress *hook = progress_start(&out_, tty, fd_);
    out_.clock = test_clock;
    out_.interval_ms = interval_ms;
    return hook;
  }
  // One phase of `pages` pages, `ms_per_page` apart; the end comes after
  // `stop_after` pages (all of them by default) with the bytes done then.
  // stamps_ gets the clock of every descriptor line as it goes out.
  void phase(const nand_progress *hook, const char *part, uint64_t pages, uint64_t ms_per_page,
             uint64_t stop_after = UINT64_MAX) {
    const uint64_t total = pages * kPage;
    call(hook, part, 0, total, false);
    uint64_t done = 0;
    for (uint64_t i = 1; i <= pages && i <= stop_after; i++) {
      g_now_ms += ms_per_page;
      done = i * kPage;
      call(hook, part, done, total, false);
    }
    call(hook, part, done, total, true);
  }
  void call(const nand_progress *hook, const char *part, uint64_t done, uint64_t total, bool end) {
    hook->step(hook->ctx, part, NAND_PHASE_WRITE, done, total, end);
    struct stat st;
    ASSERT_EQ(fstat(fd_, &st), 0);
    if (static_cast<uint64_t>(st.st_size) > written_) stamps_.push_back(g_now_ms);
    written_ = static_cast<uint64_t>(st.st_size);
  }
  // The bytes-done column of every descriptor line so far.
  std::vector<uint64_t> done_column() {
    std::vector<uint64_t> done;
    for (const std::string &line : ts::lines_of(ts::read_file(dir_ + "/lines"))) {
      const std::vector<std::string> w = ts::words(line);
      EXPECT_EQ(w.size(), 4u) << line;
      if (w.size() == 4) done.push_back(std::stoull(w[2]));
    }
    return done;
  }

  progress_out out_;
  std::string dir_;
  int fd_ = -1;
  uint64_t written_ = 0;          // bytes of the descriptor file seen so far
  std::vector<uint64_t> stamps_;  // the clock of each descriptor line
};

std::vector<uint64_t> pages_of(std::initializer_list<uint64_t> pages) {
  std::vector<uint64_t> bytes;
  for (uint64_t p : pages) bytes.push_back(p * kPage);
  return bytes;
}

// Fast pages: the first line, one line per interval, the end; nothing of
// the per-page or per-percent stream in between.
TEST_F(ProgressRate, FastPagesGiveOneLinePerInterval) {
  phase(start(), "fs2", 1000, 1);  // 1000 pages in one second
  EXPECT_EQ(done_column(), pages_of({0, 250, 500, 750, 1000, 1000}));
}

// Slow pages: the interval passes every page, but a line still needs a new
// percentage, so the per-percent rule is the one that limits.
TEST_F(ProgressRate, SlowPagesKeepThePerPercentRule) {
  phase(start(), "ker2", 1000, 100);
  const std::vector<uint64_t> done = done_column();
  ASSERT_EQ(done.size(), 102u);  // 0%, each of 1..100%, the end
  for (size_t i = 1; i + 1 < done.size(); i++) EXPECT_EQ(done[i], i * 10 * kPage) << i;
}

// An interval of 0 is the rule before the bound: a line per percentage.
TEST_F(ProgressRate, ZeroIntervalIsThePerPercentRuleAlone) {
  phase(start(false, 0), "fs2", 1000, 1);
  EXPECT_EQ(done_column().size(), 102u);
}

// Phase changes always show: a phase's first line and its end go out even
// when the last line was a moment ago, for phases that stop early, that are
// shorter than one interval or that have nothing to write.
TEST_F(ProgressRate, FirstAndLastLineOfEveryPhase) {
  const nand_progress *hook = start();
  phase(hook, "uboot", 100, 1);                            // 100 ms in all
  phase(hook, "ker2", 1000, 1, /*stop_after=*/620);        // fails after 620 pages
  phase(hook, "ai", 0, 1);                                 // an empty payload
  phase(hook, "fs2", 3, 0);                                // no time passes at all
  EXPECT_EQ(done_column(), pages_of({0, 100,                // uboot
                                     0, 250, 500, 620,      // ker2, its end tells how far it got
                                     0, 0,                  // ai
                                     0, 3}));               // fs2
}

// Whatever the page rate, no second of a long phase holds more lines than
// the bound allows, not counting the phase's first line and its end.
TEST_F(ProgressRate, NoSecondHoldsMoreThanTheBound) {
  for (uint64_t ms_per_page : {0u, 1u, 3u, 7u, 40u, 249u, 251u}) {
    SCOPED_TRACE(ms_per_page);
    stamps_.clear();
    phase(start(), "fs2", 2000, ms_per_page);
    ASSERT_GE(stamps_.size(), 2u);
    const std::vector<uint64_t> middle(stamps_.begin() + 1, stamps_.end() - 1);
    for (size_t i = 0; i < middle.size(); i++) {
      size_t in_window = 0;
      for (size_t j = i; j < middle.size() && middle[j] < middle[i] + 1000; j++) in_window++;
      EXPECT_LE(in_window, 1000 / PROGRESS_INTERVAL_MS) << "from " << middle[i];
    }
  }
}

// The terminal follows the same rule: one redraw for each descriptor line
// but the end, where the line is cleared instead.
TEST_F(ProgressRate, TerminalRedrawsFollowTheSameRule) {
  testing::internal::CaptureStderr();
  const nand_progress *hook = start(true);
  phase(hook, "fs2", 1000, 1);
  phase(hook, "fs2", 50, 1);
  const std::string tty = testing::internal::GetCapturedStderr();
  size_t redraws = 0, clears = 0;
  for (size_t at = tty.find('\r'); at != std::string::npos; at = tty.find('\r', at + 1))
    (tty.compare(at, 4, "\r\033[K") == 0 ? clears : redraws)++;
  EXPECT_EQ(redraws, 5u + 1u);  // 0, 250, 500, 750, 1000 pages; the short phase's first line
  EXPECT_EQ(clears, 2u);
  EXPECT_NE(tty.find("\rfs2 write 1.0/2.0 MiB 2.0 MiB/s 0:00 left\033[K"), std::string::npos) << tty;
  EXPECT_EQ(done_column().size(), 6u + 2u);  // the same lines, each end included
}

}  // namespace
