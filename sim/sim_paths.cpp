// The simulated camera's root and its paths: camera paths resolved under
// the root, resolved paths mapped back, and what kind of node a path is.
#include "sim/sim.h"
#include "sim/sim_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

char g_root[PATH_MAX];
size_t g_root_len = 0;

}  // namespace

void sim_set_root(const char *root, size_t len) {
  memcpy(g_root, root, len);
  g_root[len] = '\0';
  g_root_len = len;
}

const char *sim_root_path(void) { return g_root; }
size_t sim_root_len(void) { return g_root_len; }
const char *sim_root(void) { return g_root; }

int sim_under_root(const char *rel, char *buf, size_t size) {
  size_t n = strlen(rel);
  if (g_root_len + n + 1 > size) {
    errno = ENAMETOOLONG;
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  memcpy(buf, g_root, g_root_len);
  memcpy(buf + g_root_len, rel, n + 1);
  return 0;
}

const char *sim_resolve(const char *path, char *buf, size_t size) {
  if (path[0] != '/' || plat_is_literal_path(path)) {
    snprintf(buf, size, "%s", path);
  } else {
    snprintf(buf, size, "%s%s", g_root, path);
  }
  return buf;
}

namespace {

// Characters that the shell takes literally anywhere in a word.
bool shell_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         strchr("/._-+,:@%=", c) != nullptr;
}

}  // namespace

// A camera path as one shell word: resolved under the root like every other
// path the sim opens, then quoted unless every character is plain. A path
// longer than the kernel takes comes back as a lone quote, which makes the
// command fail instead of acting on a cut-off path.
const char *sim_shell_path(const char *path, char *buf, size_t size) {
  char real[PATH_MAX + 2];
  sim_resolve(path, real, sizeof real);
  size_t len = strlen(real);
  bool plain = true;
  size_t need = 1;  // the terminator
  for (const char *c = real; *c != '\0'; c++) {
    plain = plain && shell_plain(*c);
    need += *c == '\'' ? 4 : 1;  // ' becomes '\''
  }
  if (!plain) need += 2;
  if (len > PATH_MAX || need > size) {
    snprintf(buf, size, "'");
    return buf;
  }
  size_t used = 0;
  if (!plain) buf[used++] = '\'';
  for (const char *c = real; *c != '\0'; c++) {
    if (*c != '\'' || plain) {
      buf[used++] = *c;
      continue;
    }
    memcpy(buf + used, "'\\''", 4);
    used += 4;
  }
  if (!plain) buf[used++] = '\'';
  buf[used] = '\0';
  return buf;
}

const char *sim_camera_path(const char *resolved, char *buf, size_t size) {
  if (g_root_len > 0 && strncmp(resolved, g_root, g_root_len) == 0 && resolved[g_root_len] == '/') {
    snprintf(buf, size, "%s", resolved + g_root_len);
  } else {
    snprintf(buf, size, "%s", resolved);
  }
  return buf;
}

sim_kind sim_kind_of(const char *p) {
  if (strncmp(p, "/dev/mtd", 8) == 0 && p[8] != '\0') {
    for (const char *c = p + 8; *c != '\0'; c++)
      if (*c < '0' || *c > '9') return SIM_PLAIN;
    return SIM_MTD;
  }
  if (strncmp(p, "/dev/i2c-", 9) == 0) return SIM_I2C;
  if (strcmp(p, "/dev/mem") == 0) return SIM_MEM;
  return SIM_PLAIN;
}
