// The camera's key store: the public key files in /etc/upfw/keys (under the
// sim root on a simulated camera). When it holds at least one key, the
// update tool installs and extracts only images signed by one of them.
#pragma once

#include <cstddef>

#include "trust/sig_keys.h"

extern const char *const trust_key_dir;  // "/etc/upfw/keys"
constexpr size_t TRUST_MAX_KEYS = 16;

struct trust_keys {
  sig_public_key keys[TRUST_MAX_KEYS];
  size_t count;
};

// Loads every file of the store whose name ends in ".pub". A missing store
// holds no keys. A file that is not a public key file, or keys beyond
// TRUST_MAX_KEYS, are left out with one line on standard error each: they
// never make an image trusted. Returns out->count.
size_t trust_load_keys(trust_keys *out);
