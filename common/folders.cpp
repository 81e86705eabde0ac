/*
 * Makes a folder path one level at a time. Each '/' in a copy of the path is cut to '\0' in turn,
 * that prefix is made, and the '/' is put back.
 */
#include "common/folders.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "common/strbuf.h"

int make_folders(const char *path, char *failed, size_t size) {
  char made[PATH_MAX];
  if (path == nullptr || *path == '\0' || str_copy(made, sizeof made, path) >= sizeof made) {
    if (failed != nullptr && size > 0) str_copy(failed, size, path != nullptr ? path : "");
    // An empty or null path gives ENOENT. A path that does not fit PATH_MAX gives ENAMETOOLONG.
    errno = path == nullptr || *path == '\0' ? ENOENT : ENAMETOOLONG;
    return -1;
  }
  // From the second character: a leading '/' is the root, which exists.
  for (char *p = made + 1;; p++) {
    const char c = *p;
    if (c != '/' && c != '\0') continue;
    *p = '\0';
    // EEXIST counts as success, so existing folders pass. So do doubled and trailing slashes:
    // "a//b" asks for "a/" again.
    if (mkdir(made, 0755) != 0 && errno != EEXIST) {
      // errno is kept across str_copy, so the caller sees mkdir's error.
      const int err = errno;
      if (failed != nullptr && size > 0) str_copy(failed, size, made);
      errno = err;
      return -1;
    }
    *p = c;
    if (c == '\0') return 0;
  }
}
