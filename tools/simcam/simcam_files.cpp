// The sim camera tool's file helpers: paths under the camera directory,
// folders, whole files, links, and the one error line of the tool.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/folders.h"
#include "tools/simcam/simcam_internal.h"

namespace simcam {

void fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("upfw-simcam: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

// dir + "/" + rel into out; -1 when it does not fit.
int join(char *out, size_t size, const char *dir, const char *rel) {
  const int n = snprintf(out, size, "%s/%s", dir, rel);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    fail("path too long: %s/%s", dir, rel);
    return -1;
  }
  return 0;
}

// Creates dir/rel and its parents.
int make_dirs(const char *dir, const char *rel) {
  char path[PATH_SIZE], failed[PATH_SIZE];
  if (join(path, sizeof path, dir, rel) != 0) return -1;
  if (make_folders(path, failed, sizeof failed) != 0) {
    fail("mkdir %s: %s", failed, strerror(errno));
    return -1;
  }
  return 0;
}

int write_file(const char *dir, const char *rel, const void *data, size_t len) {
  char path[PATH_SIZE];
  if (join(path, sizeof path, dir, rel) != 0) return -1;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    fail("create %s: %s", path, strerror(errno));
    return -1;
  }
  const ssize_t n = len ? write(fd, data, len) : 0;
  const int saved = errno;
  if (close(fd) != 0 || n != static_cast<ssize_t>(len)) {
    fail("write %s: %s", path, strerror(n < 0 ? saved : EIO));
    return -1;
  }
  return 0;
}

int write_text(const char *dir, const char *rel, const char *fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
    fail("text of %s too long", rel);
    return -1;
  }
  return write_file(dir, rel, text, static_cast<size_t>(n));
}

// Removes dir/rel when it exists (optional files of an earlier camera).
int remove_file(const char *dir, const char *rel) {
  char path[PATH_SIZE];
  if (join(path, sizeof path, dir, rel) != 0) return -1;
  if (unlink(path) != 0 && errno != ENOENT) {
    fail("remove %s: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

int make_link(const char *dir, const char *rel, const char *target) {
  if (remove_file(dir, rel) != 0) return -1;
  char path[PATH_SIZE];
  if (join(path, sizeof path, dir, rel) != 0) return -1;
  if (symlink(target, path) != 0) {
    fail("symlink %s: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

// 1 when dir exists and holds anything, 0 when empty or missing, -1 when
// it cannot be read.
int dir_has_entries(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return errno == ENOENT ? 0 : -1;
  int found = 0;
  for (dirent *e = readdir(d); e != nullptr && !found; e = readdir(d))
    found = strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
  closedir(d);
  return found;
}

}  // namespace simcam
