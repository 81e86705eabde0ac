// Loading the camera's key store through the platform layer.
#include "trust/key_store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

const char *const trust_key_dir = "/etc/upfw/keys";

namespace {

bool is_key_name(const char *name) {
  const size_t len = strlen(name);
  return len > 4 && strcmp(name + len - 4, ".pub") == 0;
}

void add_key(const char *name, void *ctx) {
  trust_keys *store = static_cast<trust_keys *>(ctx);
  if (!is_key_name(name)) return;
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/%s", trust_key_dir, name) >= static_cast<int>(sizeof path)) return;
  if (store->count == TRUST_MAX_KEYS) {
    fprintf(stderr, "Key %s left out: the store holds at most %zu keys\n", path, TRUST_MAX_KEYS);
    return;
  }
  if (sig_load_public(path, &store->keys[store->count]) != 0) {
    fprintf(stderr, "Key %s left out: %s\n", path, errno == EINVAL ? "not a public key file" : strerror(errno));
    return;
  }
  store->count++;
}

}  // namespace

size_t trust_load_keys(trust_keys *out) {
  out->count = 0;
  plat_list_dir(trust_key_dir, add_key, out);  // a missing store holds no keys
  return out->count;
}
