// Key pairs, key ids and the text of key files (libsodium's Ed25519).
#include "trust/sig_keys.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "platform/platform.h"

namespace {

constexpr char PUBLIC_TAG[] = "upfw-ed25519-public ";
constexpr char SECRET_TAG[] = "upfw-ed25519-secret ";
static_assert(SIG_PUBLIC_KEY_SIZE == crypto_sign_PUBLICKEYBYTES && SIG_SECRET_KEY_SIZE == crypto_sign_SECRETKEYBYTES &&
                  SIG_SIGNATURE_SIZE == crypto_sign_BYTES && SIG_DIGEST_SIZE == crypto_hash_sha256_BYTES,
              "sizes of the block fields");

size_t format_key(const char *tag, const uint8_t *key, size_t key_len, char *buf, size_t size) {
  const size_t tag_len = strlen(tag);
  const size_t len = tag_len + 2 * key_len + 1;
  if (size < len + 1) return 0;
  memcpy(buf, tag, tag_len);
  sodium_bin2hex(buf + tag_len, 2 * key_len + 1, key, key_len);
  buf[len - 1] = '\n';
  buf[len] = '\0';
  return len;
}

// The key bytes of "TAG HEX" with an optional line end; false on any fault.
bool parse_key(const char *tag, const char *text, size_t len, uint8_t *key, size_t key_len) {
  const size_t tag_len = strlen(tag);
  if (len > 0 && text[len - 1] == '\n') len--;
  if (len != tag_len + 2 * key_len || memcmp(text, tag, tag_len) != 0) return false;
  size_t got = 0;
  const char *end = nullptr;
  if (sodium_hex2bin(key, key_len, text + tag_len, 2 * key_len, nullptr, &got, &end) != 0) return false;
  return got == key_len && end == text + len;
}

}  // namespace

bool sig_crypto_init(void) { return sodium_init() >= 0; }

void sig_key_set_id(sig_public_key *key) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key->key, sizeof key->key);
  memcpy(key->id, digest, sizeof key->id);
}

bool sig_keygen(sig_secret_key *out) {
  if (!sig_crypto_init() || crypto_sign_keypair(out->pub.key, out->key) != 0) return false;
  sig_key_set_id(&out->pub);
  return true;
}

size_t sig_format_public(const sig_public_key &key, char *buf, size_t size) {
  return format_key(PUBLIC_TAG, key.key, sizeof key.key, buf, size);
}

size_t sig_format_secret(const sig_secret_key &key, char *buf, size_t size) {
  return format_key(SECRET_TAG, key.key, sizeof key.key, buf, size);
}

bool sig_parse_public(const char *text, size_t len, sig_public_key *out) {
  if (!parse_key(PUBLIC_TAG, text, len, out->key, sizeof out->key)) return false;
  sig_key_set_id(out);
  return true;
}

bool sig_parse_secret(const char *text, size_t len, sig_secret_key *out) {
  if (!sig_crypto_init() || !parse_key(SECRET_TAG, text, len, out->key, sizeof out->key)) return false;
  // The public half must be the one its seed gives: a key file whose two
  // halves disagree would sign with one key and name another.
  uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, out->key);
  sodium_memzero(sk, sizeof sk);
  if (memcmp(pk, out->key + crypto_sign_SEEDBYTES, sizeof pk) != 0) {
    sodium_memzero(out->key, sizeof out->key);
    return false;
  }
  memcpy(out->pub.key, pk, sizeof pk);
  sig_key_set_id(&out->pub);
  return true;
}

sig_key_file sig_load_public(const char *path, sig_public_key *out, struct stat *st) {
  struct stat own;
  if (st == nullptr) st = &own;
  if (plat_stat(path, st) != 0) return SIG_KEY_FILE_UNREADABLE;
  if (!S_ISREG(st->st_mode)) return SIG_KEY_FILE_NOT_REGULAR;
  const int fd = plat_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return SIG_KEY_FILE_UNREADABLE;
  // The file may have been swapped since it was looked at: what is read is
  // judged by the open file's own status.
  sig_key_file result = SIG_KEY_FILE_OK;
  char text[SIG_KEY_TEXT_SIZE];
  size_t len = 0;
  if (plat_fstat(fd, st) != 0) {
    result = SIG_KEY_FILE_UNREADABLE;
  } else if (!S_ISREG(st->st_mode)) {
    result = SIG_KEY_FILE_NOT_REGULAR;
  } else {
    // A longer file than the buffer is no key file: the parse refuses a
    // full buffer as too long.
    while (len < sizeof text) {
      const ssize_t n = plat_read(fd, text + len, sizeof text - len);
      if (n <= 0) {
        if (n < 0) result = SIG_KEY_FILE_UNREADABLE;
        break;
      }
      len += static_cast<size_t>(n);
    }
  }
  const int err = errno;
  plat_close(fd);
  errno = err;
  if (result == SIG_KEY_FILE_OK && !sig_parse_public(text, len, out)) result = SIG_KEY_FILE_NOT_KEY;
  return result;
}

void sig_key_id_text(const uint8_t id[SIG_KEY_ID_SIZE], char buf[SIG_KEY_ID_TEXT_SIZE]) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < SIG_KEY_ID_SIZE; i++) {
    buf[2 * i] = digits[id[i] >> 4];
    buf[2 * i + 1] = digits[id[i] & 0x0F];
  }
  buf[2 * SIG_KEY_ID_SIZE] = '\0';
}

void sig_wipe(sig_secret_key *key) { sodium_memzero(key, sizeof *key); }
