// Ed25519 key pairs of signed images and their key files.
//
// A public key file (NAME.pub, and the camera's /etc/upfw/keys) is one line:
//   upfw-ed25519-public <64 hex digits>
// a secret key file (NAME.key, mode 0600) one line:
//   upfw-ed25519-secret <128 hex digits: 32-byte seed, then the public key>
// A key is named in a signature block by its id: the first 8 bytes of the
// SHA-256 of the 32-byte public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "trust/sig_block.h"

struct sig_public_key {
  uint8_t key[SIG_PUBLIC_KEY_SIZE];
  uint8_t id[SIG_KEY_ID_SIZE];
};

struct sig_secret_key {
  uint8_t key[SIG_SECRET_KEY_SIZE];
  sig_public_key pub;
};

// Starts the crypto library (safe to call again); false when it cannot.
bool sig_crypto_init(void);

// Fills in key->id from key->key.
void sig_key_set_id(sig_public_key *key);

// A fresh key pair. false when the crypto library cannot start.
bool sig_keygen(sig_secret_key *out);

// Text of a key file ("upfw-ed25519-... HEX\n") in buf[size]; its length,
// 0 when buf is too small.
constexpr size_t SIG_KEY_TEXT_SIZE = 160;
size_t sig_format_public(const sig_public_key &key, char *buf, size_t size);
size_t sig_format_secret(const sig_secret_key &key, char *buf, size_t size);

// Parses a key file's text (one line, the line end optional). A secret key
// whose public half does not belong to its seed is refused. false on any
// fault; *out is then not to be used.
bool sig_parse_public(const char *text, size_t len, sig_public_key *out);
bool sig_parse_secret(const char *text, size_t len, sig_secret_key *out);

// How reading a public key file ended.
enum sig_key_file {
  SIG_KEY_FILE_OK,
  SIG_KEY_FILE_UNREADABLE,   // it cannot be looked at, opened or read (errno)
  SIG_KEY_FILE_NOT_REGULAR,  // a FIFO, directory, device or socket: never read
  SIG_KEY_FILE_NOT_KEY,      // its text is not one public key line
};

// Reads a public key file through the platform layer, following a symbolic
// link (one that leads nowhere is unreadable). Only a regular file is read:
// the path is looked at first, so that no device is ever opened, and the
// open does not block, so that a FIFO put in the file's place between the
// two is never waited on. The text must be exactly what keygen writes:
// nothing is trimmed but the one line end. *st, when given, is the file's
// status for the caller's own checks (its mode); it is valid unless the
// result is SIG_KEY_FILE_UNREADABLE.
sig_key_file sig_load_public(const char *path, sig_public_key *out, struct stat *st = nullptr);

// A key id as 16 lowercase hex digits, the way keygen prints it.
constexpr size_t SIG_KEY_ID_TEXT_SIZE = 2 * SIG_KEY_ID_SIZE + 1;
void sig_key_id_text(const uint8_t id[SIG_KEY_ID_SIZE], char buf[SIG_KEY_ID_TEXT_SIZE]);
// Wipes a secret key from memory.
void sig_wipe(sig_secret_key *key);
