// The sim camera's key store: the public key files that `update` trusts,
// in DIR/etc/upfw/keys like /etc/upfw/keys on a camera.
#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/simcam/simcam.h"
#include "tools/simcam/simcam_internal.h"
#include "trust/sig_keys.h"

namespace simcam {

namespace {

const char *const KEY_DIR = "etc/upfw/keys";

// Reads a public key file whole; false (with the tool's message) when it
// cannot be read or holds no public key.
bool read_key(const char *path, char *text, size_t size, size_t *len) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    fail("--key %s: %s", path, strerror(errno));
    return false;
  }
  *len = fread(text, 1, size, f);
  fclose(f);
  sig_public_key key;
  if (!sig_parse_public(text, *len, &key)) {
    fail("--key %s: not a public key file", path);
    return false;
  }
  return true;
}

// Empties the key folder: the keys of an earlier camera must not carry over.
int clear_keys(const char *dir) {
  char path[PATH_SIZE];
  if (join(path, sizeof path, dir, KEY_DIR) != 0) return -1;
  DIR *d = opendir(path);
  if (d == nullptr) return -1;
  int rc = 0;
  while (const dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char rel[PATH_SIZE];
    if (snprintf(rel, sizeof rel, "%s/%s", KEY_DIR, e->d_name) >= static_cast<int>(sizeof rel) ||
        remove_file(dir, rel) != 0)
      rc = -1;
  }
  closedir(d);
  return rc;
}

}  // namespace

int write_keys(const char *dir, const simcam_options *o) {
  if (make_dirs(dir, KEY_DIR) != 0 || clear_keys(dir) != 0) return -1;
  for (int i = 0; i < o->key_count; i++) {
    char text[SIG_KEY_TEXT_SIZE];
    size_t len = 0;
    if (!read_key(o->keys[i], text, sizeof text, &len)) return -1;
    const char *slash = strrchr(o->keys[i], '/');
    char rel[PATH_SIZE];
    if (snprintf(rel, sizeof rel, "%s/%s", KEY_DIR, slash ? slash + 1 : o->keys[i]) >= static_cast<int>(sizeof rel))
      return -1;
    if (write_file(dir, rel, text, len) != 0) return -1;
  }
  return 0;
}

}  // namespace simcam
