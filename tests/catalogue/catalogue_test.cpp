// The bad-input catalogue's runner: one sim camera made once, copied for
// every row; the row's input prepared; bin/update run with a time limit; and
// the row judged: exit status, message, no signal, no sanitizer report, no
// hang, and the flash as the row allows. The totals by class go to standard
// output as one block, so that CI logs show them.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <ftw.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/le.h"
#include "tests/catalogue/catalogue.h"
#include "tests/support/test_support.h"

namespace {

using namespace catalogue;

constexpr int kTimeoutMs = 20000;  // per case; the slowest rows (whole updates) take about 2 s under load

struct outcome {
  int status = -1;
  int signal = 0;
  bool hung = false;
  std::string text;  // standard output and error, as they came
};

// One run of the tool: started with posix_spawn (a fork of a sanitizer-built
// test program costs more than the tool's whole run) in a process group of
// its own, so that a hang can be ended with everything it started.
struct tool_run {
  pid_t pid = -1;
  FILE *out = nullptr;  // standard output and error
  std::chrono::steady_clock::time_point deadline;
};

tool_run start_tool(const std::vector<std::string> &argv, const std::string &root, const std::string &cwd) {
  tool_run t;
  t.out = tmpfile();
  if (t.out == nullptr) return t;
  std::vector<std::string> env_text = {"UPFW_SIM_ROOT=" + root};
  for (char **e = environ; *e != nullptr; e++)
    if (strncmp(*e, "UPFW_SIM_", 9) != 0) env_text.push_back(*e);
  std::vector<char *> envp, args;
  for (std::string &e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(t.out), 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(t.out), 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  fflush(nullptr);
  if (posix_spawn(&t.pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) t.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  t.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  return t;
}

// False while the tool runs within its time; otherwise ends the run and
// fills *o. The child is reaped only after its group has been killed: while
// it is a zombie its process id, the group's id, cannot go to another.
bool finish_tool(tool_run *t, outcome *o) {
  if (t->pid > 0) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(t->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
      if (std::chrono::steady_clock::now() <= t->deadline) return false;
      o->hung = true;
    }
    kill(-t->pid, SIGKILL);  // after a hang, or anything the tool left running in the background
    int st = 0;
    if (waitpid(t->pid, &st, 0) == t->pid && !o->hung) {
      if (WIFEXITED(st)) o->status = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) o->signal = WTERMSIG(st);
    }
  }
  o->text = ts::read_back(t->out);
  return true;
}

outcome run_tool(const std::vector<std::string> &argv, const std::string &root, const std::string &cwd) {
  tool_run t = start_tool(argv, root, cwd);
  outcome o;
  while (!finish_tool(&t, &o)) {
    const timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return o;
}

// Every flash device file of the camera (absent ones left out). Kept whole
// and compared byte for byte: cheaper than a checksum in a sanitizer build.
std::map<std::string, std::string> flash_state(const std::string &root) {
  std::map<std::string, std::string> state;
  for (int n = 0; n < 16; n++) {
    const std::string name = "mtd" + std::to_string(n);
    const std::string path = root + "/dev/" + name;
    if (ts::exists(path)) state[name] = ts::read_file(path);
  }
  return state;
}

// Devices whose content changed, appeared or went.
std::vector<std::string> flash_changes(const std::map<std::string, std::string> &before,
                                       const std::map<std::string, std::string> &after, flash_rule rule) {
  std::vector<std::string> changed;
  if (rule == FLASH_ANY) return changed;
  std::map<std::string, bool> names;
  for (const auto &dev : before) names[dev.first] = true;
  for (const auto &dev : after) names[dev.first] = true;
  for (const auto &name : names) {
    if (rule == FLASH_ENV && (name.first == "mtd1" || name.first == "mtd2")) continue;
    auto b = before.find(name.first), a = after.find(name.first);
    if (b == before.end() || a == after.end() || b->second != a->second) changed.push_back(name.first);
  }
  return changed;
}

const char *const kSanitizerWords[] = {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                                       "runtime error:"};

// Why the row failed; "" when it passed.
std::string judge(const row &r, const outcome &o, const std::vector<std::string> &changed) {
  std::string why;
  if (o.hung) why += " hung (killed after the time limit);";
  if (o.signal != 0) why += " ended by signal " + std::to_string(o.signal) + ";";
  for (const char *w : kSanitizerWords)
    if (o.text.find(w) != std::string::npos) why += std::string(" sanitizer report (") + w + ");";
  if (!o.hung && o.signal == 0 && o.status != (r.status & 0xFF))
    why += " status " + std::to_string(o.status) + ", expected " + std::to_string(r.status & 0xFF) + ";";
  if (r.status != 0 && r.expect.empty()) why += " the row names no message for its refusal;";
  if (!r.expect.empty() && o.text.find(r.expect) == std::string::npos) why += " no \"" + r.expect + "\" in the output;";
  for (const std::string &dev : changed) why += " /dev/" + dev + " changed;";
  return why;
}

std::vector<std::string> with_paths(const std::vector<std::string> &args, const case_files &c,
                                    const std::string &good) {
  std::vector<std::string> argv = {ts::bin("update")};
  for (const std::string &a : args) argv.push_back(a == "IMG" ? c.img() : a == "GOOD" ? good : a);
  return argv;
}

// The valid image: a command, a boot loader newer than the camera's, a
// kernel, a file system and an AI payload, for the default sim camera.
good_image pack_good_image(const std::string &base) {
  good_image g;
  g.path = base + "/good.bin";
  const struct {
    const char *slot;
    size_t size;
  } payloads[] = {{"bld", 3001}, {"ker", 20011}, {"fs", 50021}, {"ai", 4003}};
  std::vector<std::string> argv = {ts::bin("upfw-pack"), "-o", g.path, "--cmd", base + "/cmd.sh"};
  ts::write_file(base + "/cmd.sh", "#!/bin/sh\necho update command\n");
  unsigned seed = 1;
  for (const auto &p : payloads) {
    std::string bytes(p.size, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * (2 * seed + 1) + seed);
    seed++;
    ts::write_file(base + "/" + p.slot + ".bin", bytes);
    argv.insert(argv.end(), {std::string("--") + p.slot, base + "/" + p.slot + ".bin"});
  }
  argv.insert(argv.end(), {"--version", "45.7.0.81", "--bld-version", "45.7.5.2", "--date", "2024/02/01",
                           "--ai-mask", "0x10"});
  ts::run_result r = ts::run_program(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  g.bytes = ts::read_file(g.path);
  EXPECT_GE(g.bytes.size(), 2048u);
  if (g.bytes.size() < 2048) g.bytes.resize(2048);
  for (int slot = 0; slot < 7; slot++) {
    g.offset[slot] = le32_get(reinterpret_cast<const uint8_t *>(g.bytes.data()) + slot * 80);
    g.size[slot] = le32_get(reinterpret_cast<const uint8_t *>(g.bytes.data()) + slot * 80 + 4);
  }
  return g;
}

// A scratch directory on a memory file system when there is one: every row
// copies the camera afresh, and a disk under load makes that the slowest part.
std::string scratch_dir() {
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
    char name[] = "/dev/shm/upfw-catalogue-XXXXXX";
    if (mkdtemp(name) != nullptr) return name;
  }
  return ts::make_temp_dir("upfw-catalogue-");
}

std::string g_copy_from, g_copy_to;

int copy_entry(const char *path, const struct stat *st, int type, struct FTW *) {
  const std::string to = g_copy_to + (path + g_copy_from.size());
  if (type == FTW_D) return mkdir(to.c_str(), st->st_mode & 07777) == 0 ? 0 : -1;
  if (type == FTW_SL) {
    char target[PATH_MAX];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) return -1;
    target[n] = '\0';
    return symlink(target, to.c_str());
  }
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;  // the camera holds nothing else
  if (!ts::put_file(to, ts::read_file(path))) return -1;
  return chmod(to.c_str(), st->st_mode & 07777);
}

// Copies the camera `from` to the new directory `to` (files, folders, links).
bool copy_camera(const std::string &from, const std::string &to) {
  g_copy_from = from;
  g_copy_to = to;
  return nftw(from.c_str(), copy_entry, 16, FTW_PHYS) == 0;
}

// Failures recorded so far in the running test.
int failures_so_far() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

struct class_totals {
  int cases = 0, refused = 0, passed = 0;
};

void print_totals(const class_totals (&totals)[CLASS_COUNT], double seconds) {
  class_totals all;
  std::string by_class;
  for (int k = 0; k < CLASS_COUNT; k++) {
    all.cases += totals[k].cases;
    all.refused += totals[k].refused;
    all.passed += totals[k].passed;
    by_class += std::string(k ? ", " : "") + class_names[k] + " " + std::to_string(totals[k].cases);
  }
  printf("[ catalogue ] %d cases: %d passed, %d refused as expected, %d failed (%s) in %.1f s\n", all.cases,
         all.passed, all.refused, all.cases - all.passed, by_class.c_str(), seconds);
  printf("[ catalogue ] %-20s %6s %8s %7s\n", "class", "cases", "refused", "passed");
  for (int k = 0; k < CLASS_COUNT; k++)
    printf("[ catalogue ] %-20s %6d %8d %7d\n", class_names[k], totals[k].cases, totals[k].refused, totals[k].passed);
  fflush(stdout);
}

// Judges a finished row, adds it to its class's totals and reports a
// failure with the end of the tool's output.
void count_row(const row &r, const outcome &o, const std::vector<std::string> &changed,
               class_totals (&totals)[CLASS_COUNT]) {
  const std::string why = judge(r, o, changed);
  class_totals &k = totals[r.klass];
  k.cases++;
  if (why.empty()) {
    k.passed++;
    if (r.status != 0) k.refused++;
    return;
  }
  const size_t keep = 3000;
  const std::string tail = o.text.size() > keep ? "..." + o.text.substr(o.text.size() - keep) : o.text;
  ADD_FAILURE() << "[" << class_names[r.klass] << "] " << r.name << ":" << why << "\n--- output ---\n" << tail;
}

}  // namespace

TEST(Catalogue, EveryBadInputIsRefusedCleanly) {
  UPFW_SKIP_WITHOUT_SIM();
  const auto start = std::chrono::steady_clock::now();
  const std::string base = scratch_dir();
  ASSERT_FALSE(base.empty());
  const std::string master = base + "/master";
  // Small partitions (the payloads are small): less to copy and compare per row.
  ts::run_result made = ts::create_camera(master, {"--size", "ker1:256K", "--size", "ker2:256K", "--size", "fs1:512K",
                                                   "--size", "fs2:512K", "--size", "ai:256K"});
  ASSERT_EQ(made.status, 0) << made.err;
  const good_image good = pack_good_image(base);
  ASSERT_FALSE(HasFailure());
  // The first gate run stores the product code (chipinfo): done once here,
  // so that a refusal leaves every row's flash exactly as it found it.
  outcome first = run_tool({ts::bin("update"), "-a", good.path}, master, base);
  ASSERT_EQ(first.status, 0) << first.text;
  ts::clear_trace(master);

  const std::vector<row> rows = catalogue_rows(good);
  class_totals totals[CLASS_COUNT];
  // Two rows run at a time, each on its own copy of the camera; setups and
  // judging stay in this thread.
  struct slot {
    const row *r = nullptr;
    case_files files;
    std::map<std::string, std::string> before;
    tool_run run;
  } slots[2];
  for (size_t i = 0; i < 2; i++)
    slots[i].files = {base + "/cam" + std::to_string(i), base + "/case" + std::to_string(i)};
  size_t next = 0;
  int busy = 0;
  while (next < rows.size() || busy > 0) {
    bool progress = false;
    for (slot &s : slots) {
      if (s.r == nullptr && next < rows.size()) {
        const row &r = rows[next++];
        const case_files &c = s.files;
        ts::remove_tree(c.root);
        ts::remove_tree(c.dir);
        const int failed_before = failures_so_far();
        if (copy_camera(master, c.root) && mkdir(c.dir.c_str(), 0755) == 0) {
          if (r.setup) r.setup(c);
        } else {
          ADD_FAILURE() << "cannot copy the camera to " << c.root;
        }
        progress = true;
        if (failures_so_far() != failed_before) {  // counted as failed, the tool not run
          ADD_FAILURE() << "setup of \"" << r.name << "\" failed";
          totals[r.klass].cases++;
          continue;
        }
        s.r = &r;
        s.before = flash_state(c.root);
        s.run = start_tool(with_paths(r.args, c, good.path), c.root, c.dir);
        busy++;
      }
      outcome o;
      if (s.r == nullptr || !finish_tool(&s.run, &o)) continue;
      count_row(*s.r, o, flash_changes(s.before, flash_state(s.files.root), s.r->flash), totals);
      s.r = nullptr;
      busy--;
      progress = true;
    }
    if (!progress) {
      const timespec pause = {0, 2 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  print_totals(totals, seconds);
  EXPECT_GE(rows.size(), 100u);
  if (!HasFailure()) {
    EXPECT_TRUE(ts::remove_tree(base));
  } else {
    fprintf(stderr, "kept %s for inspection\n", base.c_str());
  }
}
