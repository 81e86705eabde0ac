// A helper program behind two pipes (the image download): start it, wait
// for its bytes, end it. The same real calls in the device build and the
// sim: they concern only this process and its child.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

void close_pair(int fds[2]) {
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
  fds[0] = fds[1] = -1;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_helper(const char *path, char *const argv[], int in_fd, int out_fd) {
  setpgid(0, 0);
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0) _exit(127);
  // Nothing of the tool's (flash devices, the lock, a progress pipe) is
  // handed to the helper.
  const long top = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (top > 0 && top < 65536 ? top : 65536); fd++) close((int)fd);
  execv(path, argv);
  _exit(127);
}

}  // namespace

int plat_spawn_piped(const char *path, char *const argv[], int *to_child, int *from_child) {
  int down[2] = {-1, -1}, up[2] = {-1, -1};
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
    const int err = errno;
    close_pair(down);
    close_pair(up);
    errno = err;
    return -1;
  }
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid == 0) become_helper(path, argv, down[0], up[1]);
  const int err = errno;
  close(down[0]);
  close(up[1]);
  if (pid < 0) {
    close(down[1]);
    close(up[0]);
    errno = err;
    return -1;
  }
  *to_child = down[1];
  *from_child = up[0];
  return (int)pid;
}

int plat_reap_child(int pid, bool end_it) {
  if (pid <= 0) return -1;
  if (end_it) kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int plat_wait_readable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

namespace {

// buf = "DIR/name" (DIR of dir_len bytes, after `base/` when not empty);
// true when that is an executable file.
bool helper_at(const char *base, const char *dir, size_t dir_len, const char *name, char *buf, size_t size) {
  const int len = base[0] != '\0' ? snprintf(buf, size, "%s/%.*s/%s", base, (int)dir_len, dir, name)
                                   : snprintf(buf, size, "%.*s/%s", (int)dir_len, dir, name);
  return len > 0 && (size_t)len < size && access(buf, X_OK) == 0;
}

}  // namespace

bool plat_find_helper(const char *name, const char *installed, char *buf, size_t size) {
  char exe[PATH_MAX] = "";
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  char *slash = n > 0 ? strrchr(exe, '/') : nullptr;
  if (slash != nullptr) {
    *slash = '\0';
    if (helper_at("", exe, strlen(exe), name, buf, size)) return true;
  } else {
    exe[0] = '\0';
  }
  for (const char *dir = installed; *dir != '\0';) {
    const char *end = strchr(dir, ':');
    const size_t len = end != nullptr ? (size_t)(end - dir) : strlen(dir);
    // A relative folder needs the executable's folder.
    if (len > 0 && (dir[0] == '/' || exe[0] != '\0') &&
        helper_at(dir[0] == '/' ? "" : exe, dir, len, name, buf, size))
      return true;
    dir += len;
    if (*dir == ':') dir++;
  }
  return false;
}
