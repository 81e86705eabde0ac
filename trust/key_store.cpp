// Loading the camera's key store through the platform layer.
#include "trust/key_store.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

const char *const trust_key_dir = "/etc/upfw/keys";

namespace {

// Anyone but the owner (root on the camera) who can change the store or a
// key could make their own images trusted.
bool unsafe_mode(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool is_key_name(const char *name) {
  const size_t len = strlen(name);
  return len >= 4 && strcmp(name + len - 4, ".pub") == 0;
}

struct loader {
  trust_keys *store;
  char unsafe[PATH_MAX];                 // the first key file writable by group or others
  char left_out[TRUST_REFUSAL_SIZE];     // the names of the entries left out, ", " between
  size_t left_out_len;
};

void note_left_out(loader *l, const char *name, const char *path, const char *why) {
  fprintf(stderr, "Key %s left out: %s\n", path, why);
  if (l->left_out_len >= sizeof l->left_out) return;  // already cut
  const int n = snprintf(l->left_out + l->left_out_len, sizeof l->left_out - l->left_out_len, "%s%s",
                         l->left_out_len ? ", " : "", name);
  l->left_out_len += n > 0 ? static_cast<size_t>(n) : 0;
}

void add_entry(const char *name, void *ctx) {
  loader *l = static_cast<loader *>(ctx);
  trust_keys *store = l->store;
  if (!is_key_name(name)) return;
  store->entries++;
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/%s", trust_key_dir, name) >= static_cast<int>(sizeof path)) {
    note_left_out(l, name, name, "path too long");
    return;
  }
  if (store->count == TRUST_MAX_KEYS) {
    char why[64];
    snprintf(why, sizeof why, "the store holds at most %zu keys", TRUST_MAX_KEYS);
    note_left_out(l, name, path, why);
    return;
  }
  struct stat st;
  const sig_key_file r = sig_load_public(path, &store->keys[store->count], &st);
  // A regular file that others can write becomes their key whatever it
  // holds now.
  if ((r == SIG_KEY_FILE_OK || r == SIG_KEY_FILE_NOT_KEY) && unsafe_mode(st)) {
    if (l->unsafe[0] == '\0') snprintf(l->unsafe, sizeof l->unsafe, "%s", path);
    return;
  }
  switch (r) {
    case SIG_KEY_FILE_OK: store->count++; return;
    case SIG_KEY_FILE_UNREADABLE: note_left_out(l, name, path, strerror(errno)); return;
    case SIG_KEY_FILE_NOT_REGULAR: note_left_out(l, name, path, "not a regular file"); return;
    case SIG_KEY_FILE_NOT_KEY: note_left_out(l, name, path, "not a public key file"); return;
  }
}

// Why the store refuses every image; a long path is cut.
__attribute__((format(printf, 2, 3))) void set_refusal(trust_keys *out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(out->refusal, sizeof out->refusal, format, args);
  va_end(args);
}

// The store as a whole refuses every image: it counts as one entry.
size_t refuse_store(trust_keys *out, const char *why) {
  set_refusal(out, "key store %s %s", trust_key_dir, why);
  out->count = 0;
  if (out->entries == 0) out->entries = 1;
  return out->entries;
}

}  // namespace

size_t trust_load_keys(trust_keys *out) {
  out->count = 0;
  out->entries = 0;
  out->refusal[0] = '\0';
  char why[96];
  struct stat st;
  if (plat_stat(trust_key_dir, &st) != 0) {
    if (errno == ENOENT) return 0;  // no store: signing is off
    snprintf(why, sizeof why, "cannot be read: %s", strerror(errno));
    return refuse_store(out, why);
  }
  // A key file copied to the store's own path (a store that was not made
  // first) is meant to turn signing on.
  if (!S_ISDIR(st.st_mode)) return refuse_store(out, "is not a directory");
  static loader l;  // a few KiB: kept off the stack
  memset(&l, 0, sizeof l);
  l.store = out;
  if (plat_list_dir(trust_key_dir, add_entry, &l) != 0) {
    snprintf(why, sizeof why, "cannot be read: %s", strerror(errno));
    return refuse_store(out, why);
  }
  if (out->entries == 0) return 0;  // an empty store, whatever its mode: signing is off
  if (unsafe_mode(st)) return refuse_store(out, "is writable by group or others");
  if (l.unsafe[0] != '\0')
    set_refusal(out, "key %s is writable by group or others", l.unsafe);
  else if (out->count == 0)
    set_refusal(out, "no usable key in the key store %s (left out: %s)", trust_key_dir, l.left_out);
  if (out->refusal[0] != '\0') out->count = 0;  // no key of such a store is trusted
  return out->entries;
}
