// The camera's key store: the public key files in /etc/upfw/keys (under the
// sim root on a simulated camera). Any entry named *.pub turns signing on,
// whatever it is: from then on the update tool installs and extracts only
// images signed by a usable key of the store, and none at all while the
// store is not safe or holds no usable key. The store fails closed: a file
// that cannot serve as a key never leaves an image unchecked.
#pragma once

#include <cstddef>

#include "trust/sig_keys.h"

extern const char *const trust_key_dir;  // "/etc/upfw/keys"
constexpr size_t TRUST_MAX_KEYS = 16;
constexpr size_t TRUST_REFUSAL_SIZE = 192;

struct trust_keys {
  sig_public_key keys[TRUST_MAX_KEYS];
  size_t count;    // usable keys; 0 whenever the store refuses every image
  size_t entries;  // entries named *.pub, usable or not; a store that is there but cannot be read counts one
  // Why every image is refused, one line without a line end; "" when the
  // store can judge images (or holds no entry).
  char refusal[TRUST_REFUSAL_SIZE];
};

// Loads the store and returns out->entries: 0 (a missing store, or one
// without *.pub entries) means signing is off. Other names are not read.
//
// An entry is left out, with one line on standard error ("Key PATH left
// out: WHY"), when it is not a regular file (a FIFO, a directory, a link
// that leads nowhere), cannot be read, is not exactly a key file as
// `upfw-pack keygen` writes it (a Windows line end, a trailing blank, a
// byte-order mark, a cut key: all left out), or is past TRUST_MAX_KEYS
// keys. A good key beside entries left out still verifies images.
//
// Every image is refused (out->refusal says why, naming the file) when the
// store or one of its key files is writable by group or others, when the
// store is not a directory or cannot be read, or when every entry was left
// out.
size_t trust_load_keys(trust_keys *out);
