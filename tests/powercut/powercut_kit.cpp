// The pieces both power-cut sweeps share: a sim camera and an update image
// made for the sweep, lanes (copies of the camera put back before every
// cut) and the programs run on them.
#include "tests/powercut/powercut_kit.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bank/part_table.h"
#include "tests/support/files.h"

extern char **environ;

namespace powercut {

namespace {

constexpr int KiB = 1024;

// Payload sizes of the image: the boot loaders at their fixed size, the
// others with a short last page.
constexpr int BLD_SIZE = 128 * KiB, KER_SIZE = 300 * KiB + 1000, FS_SIZE = 600 * KiB + 500,
              AI_SIZE = 200 * KiB + 300;

// Files of a camera that an update or a boot changes: the flash, the kernel
// files it edits, the logs and the trace. Put back before every cut.
std::vector<std::string> restored_files() {
  std::vector<std::string> v;
  for (int i = 0; i < PART_COUNT; i++) v.push_back("dev/mtd" + std::to_string(i));
  for (const char *f : {"proc/cmdline", "proc/mounts", "sim/trace.log", "mnt/nand/upfw.log",
                        "mnt/nand/upfw_prog.log", "mnt/nand3/update.txt", "dev/shm/update"})
    v.push_back(f);
  return v;
}

// The environment of a child: ours without the sim variables, plus `root`
// as the sim root when given.
std::vector<std::string> child_env(const std::string &root) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; e++)
    if (strncmp(*e, "UPFW_SIM_ROOT=", 14) != 0 && strncmp(*e, "UPFW_SIM_TOOL_PID=", 18) != 0) env.push_back(*e);
  if (!root.empty()) env.push_back("UPFW_SIM_ROOT=" + root);
  return env;
}

}  // namespace

namespace {

// Writes `data` into the pipe `fd` as far as its reader takes it, then
// closes it. A reader that dies (the power cut) ends the write with EPIPE:
// SIGPIPE is blocked here, and one left pending is taken back.
void feed_pipe(int fd, const std::string &data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  close(fd);
  const timespec zero = {0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int spawn_wait(const std::vector<std::string> &argv, const std::string &root, const std::string &input) {
  std::string data;
  int in[2] = {-1, -1};
  if (!input.empty() && (!ts::read_whole(input, &data) || pipe2(in, O_CLOEXEC) != 0)) return -1;
  std::vector<std::string> env = child_env(root);
  std::vector<char *> a, e;
  for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  for (std::string &s : env) e.push_back(&s[0]);
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (in[0] >= 0) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (in[0] >= 0) close(in[0]);
  if (rc != 0) {
    if (in[1] >= 0) close(in[1]);
    return -1;
  }
  if (in[1] >= 0) feed_pipe(in[1], data);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int make_camera(const std::string &dir, const std::string &create_args, std::string *why) {
  simcam_options so;
  simcam_default_options(&so);
  std::vector<std::string> args = ts::words(create_args);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  if (simcam_parse_create_args(static_cast<int>(argv.size()), argv.data(), &so) != 0 ||
      simcam_create(dir.c_str(), &so) != 0) {
    *why = "upfw-simcam create " + create_args + " failed";
    return -1;
  }
  return 0;
}

// The camera's AI type is 4: bit 4 of the mask.
int make_image(const options &o, std::string *image, std::string *why) {
  const struct {
    const char *slot;
    int size;
  } files[] = {{"bld", BLD_SIZE}, {"bld2", BLD_SIZE}, {"ker", KER_SIZE}, {"fs", FS_SIZE}, {"ai", AI_SIZE}};
  std::vector<std::string> argv = {o.bin + "/upfw-pack", "-o", o.work + "/whole.bin", "--version", "45.7.0.81",
                                   "--bld-version", "45.7.5.2", "--bld2-version", "45.7.3.2", "--date", "2024/3/1",
                                   "--ai-mask", "0x10"};
  unsigned seed = 1;
  for (const auto &f : files) {
    const std::string path = o.work + "/" + f.slot + ".bin";
    if (!ts::put_file(path, ts::payload(static_cast<size_t>(f.size), seed++))) {
      *why = "cannot write " + path;
      return -1;
    }
    argv.insert(argv.end(), {std::string("--") + f.slot, path});
  }
  const std::string cmd = o.work + "/update.sh";
  if (!ts::put_file(cmd, "#!/bin/sh\necho camera update command\n")) {
    *why = "cannot write " + cmd;
    return -1;
  }
  argv.insert(argv.end(), {"--cmd", cmd});
  if (spawn_wait(argv, "") != 0) {
    *why = "upfw-pack failed";
    return -1;
  }
  *image = o.work + "/whole.bin";
  return 0;
}

int open_lane(const std::string &tmpl, const std::string &cam, lane *l, std::string *why) {
  if (spawn_wait({"/bin/cp", "-a", tmpl, cam}, "") != 0) {
    *why = "cannot copy the camera to " + cam;
    return -1;
  }
  l->cam = cam;
  l->names = restored_files();
  for (const std::string &n : l->names) {
    std::string d;
    l->present.push_back(ts::read_whole(tmpl + "/" + n, &d));
    l->data.push_back(d);
  }
  return 0;
}

bool restore(const lane &l) {
  bool ok = true;
  for (size_t i = 0; i < l.names.size(); i++) {
    const std::string path = l.cam + "/" + l.names[i];
    if (l.present[i]) ok = ts::put_file(path, l.data[i]) && ok;
    else unlink(path.c_str());
  }
  return ok;
}

}  // namespace powercut
