// Digests, signature checks and signing of update images with libsodium's
// SHA-256 and Ed25519. The image is read with positioned reads through the
// platform layer, payloads in fixed chunks, so memory use does not depend
// on the payload size.
#include "trust/sig_verify.h"

#include <cerrno>
#include <cstring>

#include "common/crc32.h"
#include "platform/platform.h"

namespace {

// Payloads are read in pieces of this size into a stack buffer, and only the last piece can be
// shorter. A 10000-byte payload is read as 4096, 4096 and 1808 bytes.
constexpr size_t CHUNK = 4096;


// The last bytes of the file, as many as a block can have.
sig_result read_tail(int fd, uint64_t file_size, uint8_t *tail, size_t *tail_len) {
  *tail_len = file_size < SIG_MAX_SIZE ? static_cast<size_t>(file_size) : SIG_MAX_SIZE;
  // A file shorter than SIG_MAX_SIZE is read whole from offset 0. Otherwise only its last
  // SIG_MAX_SIZE bytes are read, and sig_parse or sig_frame then finds the block within them.
  return sig_read_at(fd, tail, *tail_len, file_size - *tail_len) ? SIG_OK : SIG_IO;
}

void digest_of(const void *data, size_t len, uint8_t digest[SIG_DIGEST_SIZE]) {
  crypto_hash_sha256(digest, static_cast<const uint8_t *>(data), len);
}

}  // namespace

// pread may return fewer bytes than asked, so this loops and moves the offset forward until len
// bytes have arrived. EINTR is retried.
bool sig_read_at(int fd, void *buf, size_t len, uint64_t offset) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    // errno is cleared so that an end of file (pread returns 0) leaves errno at 0. sig_digest_slot
    // uses that to tell a payload cut short from an I/O error.
    errno = 0;
    const ssize_t n = plat_pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

void sig_hash_begin(sig_hash *h) { crypto_hash_sha256_init(&h->state); }

void sig_hash_feed(sig_hash *h, const void *data, size_t len) {
  crypto_hash_sha256_update(&h->state, static_cast<const uint8_t *>(data), len);
}

void sig_hash_end(sig_hash *h, uint8_t digest[SIG_DIGEST_SIZE]) { crypto_hash_sha256_final(&h->state, digest); }

sig_result sig_check_header(const sig_block &b, const uint8_t header_bytes[UPFW_HEADER_SIZE]) {
  uint8_t digest[SIG_DIGEST_SIZE];
  digest_of(header_bytes, UPFW_HEADER_SIZE, digest);
  // sodium_memcmp compares in constant time and returns 0 only when all the bytes are equal.
  return sodium_memcmp(digest, b.header_digest, sizeof digest) == 0 ? SIG_OK : SIG_HEADER_DIGEST;
}

sig_result sig_check_slot(const sig_block &b, int slot, const uint8_t digest[SIG_DIGEST_SIZE]) {
  const sig_slot_digest *d = sig_find_slot(b, slot);
  if (!d) return SIG_SLOT_LIST;
  return sodium_memcmp(digest, d->digest, SIG_DIGEST_SIZE) == 0 ? SIG_OK : SIG_SLOT_DIGEST;
}

sig_result sig_check_signers(const sig_block &b, const sig_public_key *keys, size_t n,
                             sig_signer_check found[SIG_MAX_SIGNERS]) {
  // libsodium must be initialised before crypto_sign_verify_detached is called.
  if (!sig_crypto_init()) return SIG_CRYPTO;
  uint8_t bytes[SIG_MAX_SIZE];
  // The signature covers the first sig_signed_size(b) bytes of the block's encoding, so the parsed
  // block is encoded again to get those bytes. A signer count over the limit, or an encoding that
  // does not fit, gives SIG_COUNT_LENGTH.
  if (b.signer_count > SIG_MAX_SIGNERS || sig_encode(b, bytes, sizeof bytes) == 0) return SIG_COUNT_LENGTH;
  size_t trusted = 0, good = 0;
  for (uint32_t s = 0; s < b.signer_count; s++) {
    sig_signer_check c = {-1, false};
    // The first key whose id matches is taken, and the loop stops there. A later key with the same
    // id is never tried.
    for (size_t i = 0; i < n && c.key < 0; i++) {
      if (memcmp(keys[i].id, b.signers[s].key_id, SIG_KEY_ID_SIZE) == 0) c.key = static_cast<int>(i);
    }
    if (c.key >= 0) {
      trusted++;
      c.good = crypto_sign_verify_detached(b.signers[s].signature, bytes, sig_signed_size(b), keys[c.key].key) == 0;
      good += c.good ? 1 : 0;
    }
    if (found) found[s] = c;
  }
  // Example: three signatures, two of them by given keys, one of those two good, gives
  // SIG_BAD_SIGNATURE. If no signature is by a given key, the result is SIG_UNKNOWN_KEY, however
  // many other signatures there are.
  if (trusted == 0) return SIG_UNKNOWN_KEY;
  return good == trusted ? SIG_OK : SIG_BAD_SIGNATURE;
}

sig_result sig_check_signature(const sig_block &b, const sig_public_key *keys, size_t n) {
  return sig_check_signers(b, keys, n);
}

sig_result sig_read_header(int fd, uint8_t bytes[UPFW_HEADER_SIZE], upfw_header *header, uint64_t *file_size) {
  struct stat st;
  if (plat_fstat(fd, &st) != 0) return SIG_IO;
  *file_size = static_cast<uint64_t>(st.st_size);
  // A file shorter than a header cannot be an image, so nothing is read.
  if (*file_size < UPFW_HEADER_SIZE) return SIG_NOT_IMAGE;
  if (!sig_read_at(fd, bytes, UPFW_HEADER_SIZE, 0)) return SIG_IO;
  image_decode_header(bytes, header);
  return SIG_OK;
}

sig_result sig_read_image_block(int fd, uint64_t file_size, const upfw_header &header, sig_block *out) {
  uint8_t tail[SIG_MAX_SIZE];
  size_t tail_len = 0;
  const sig_result r = read_tail(fd, file_size, tail, &tail_len);
  return r != SIG_OK ? r : sig_parse(tail, tail_len, file_size, header, out);
}

sig_result sig_image_end(int fd, uint64_t file_size, uint64_t *image_size) {
  uint8_t tail[SIG_MAX_SIZE];
  size_t tail_len = 0;
  const sig_result r = read_tail(fd, file_size, tail, &tail_len);
  if (r != SIG_OK) return r;
  uint32_t length = 0;
  *image_size = sig_frame(tail, tail_len, file_size, &length) == SIG_OK ? file_size - length : file_size;
  return SIG_OK;
}

sig_result sig_read_signed(int fd, uint8_t bytes[UPFW_HEADER_SIZE], upfw_header *header, sig_block *out) {
  uint64_t file_size = 0;
  sig_result r = sig_read_header(fd, bytes, header, &file_size);
  if (r == SIG_OK) r = sig_read_image_block(fd, file_size, *header, out);
  return r;
}

sig_result sig_digest_slot(int fd, const upfw_slot &s, uint8_t digest[SIG_DIGEST_SIZE], uint32_t *crc) {
  uint8_t chunk[CHUNK];
  sig_hash h;
  sig_hash_begin(&h);
  uint32_t sum = 0;
  uint64_t at = s.offset;
  // A slot of size 0 reads nothing and gets the SHA-256 of empty input.
  for (uint32_t left = s.size; left > 0;) {
    const size_t n = left < CHUNK ? left : CHUNK;
    // errno 0 means the file ended before the payload did.
    if (!sig_read_at(fd, chunk, n, at)) return errno ? SIG_IO : SIG_SLOT_RANGE;
    sig_hash_feed(&h, chunk, n);
    if (crc) sum = crc32(sum, chunk, n);
    at += n;
    left -= static_cast<uint32_t>(n);
  }
  sig_hash_end(&h, digest);
  if (crc) *crc = sum;
  return SIG_OK;
}

sig_result sig_verify_image(int fd, const sig_public_key *keys, size_t n, int *bad_slot, sig_block *block,
                            sig_signer_check found[SIG_MAX_SIGNERS]) {
  *bad_slot = -1;
  if (!sig_crypto_init()) return SIG_CRYPTO;
  uint8_t bytes[UPFW_HEADER_SIZE];
  upfw_header header;
  sig_block b;
  sig_result r = sig_read_signed(fd, bytes, &header, &b);
  // The block is copied out once it has parsed, even if a later check fails.
  if (r == SIG_OK && block) *block = b;
  // The signature is checked before any digest is compared, so the digests used below come from a
  // block that a trusted key signed.
  if (r == SIG_OK) r = sig_check_signers(b, keys, n, found);
  if (r == SIG_OK) r = sig_check_header(b, bytes);
  // The loop stops at the first failing slot, and *bad_slot keeps that slot's index.
  for (int i = 0; r == SIG_OK && i < UPFW_SLOT_COUNT; i++) {
    if (!slot_has_payload(header.slots[i])) continue;
    uint8_t digest[SIG_DIGEST_SIZE];
    r = sig_digest_slot(fd, header.slots[i], digest);
    if (r == SIG_OK) r = sig_check_slot(b, i, digest);
    if (r != SIG_OK) *bad_slot = i;
  }
  return r;
}

namespace {

// Whether keys[n] can sign one block of the format: one key for format 1,
// one to four different keys for format 2.
bool signers_fit(const sig_secret_key *keys, size_t n, uint32_t version) {
  // Format 1 takes exactly one key. Format 2 takes from 1 to SIG_MAX_SIGNERS keys with no key id
  // repeated, checked pair by pair.
  if (version == SIG_VERSION) return n == 1;
  if (version != SIG_VERSION_2 || n == 0 || n > SIG_MAX_SIGNERS) return false;
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < i; j++)
      if (memcmp(keys[i].pub.id, keys[j].pub.id, SIG_KEY_ID_SIZE) == 0) return false;
  return true;
}

}  // namespace

sig_result sig_sign_image(int fd, const sig_secret_key *keys, size_t n, const sig_sign_format &format,
                          sig_block *out, uint64_t *image_size) {
  if (!sig_crypto_init()) return SIG_CRYPTO;
  if (!signers_fit(keys, n, format.version)) return SIG_SIGNER_LIST;
  uint8_t bytes[UPFW_HEADER_SIZE];
  upfw_header header;
  uint64_t file_size = 0;
  sig_result r = sig_read_header(fd, bytes, &header, &file_size);
  if (r == SIG_OK) r = sig_image_end(fd, file_size, image_size);
  if (r != SIG_OK) return r;
  // A block that starts inside the header's bytes leaves no room for a whole header.
  if (*image_size < UPFW_HEADER_SIZE) return SIG_NOT_IMAGE;
  // Zeroing the block leaves the unused signer and slot entries zero and starts out->count at 0.
  memset(out, 0, sizeof *out);
  out->version = format.version;
  // Format 1 carries no security version, so 0 is stored.
  out->security_version = format.version == SIG_VERSION ? 0 : format.security_version;
  out->signer_count = static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; i++) memcpy(out->signers[i].key_id, keys[i].pub.id, SIG_KEY_ID_SIZE);
  out->image_size = *image_size;
  digest_of(bytes, sizeof bytes, out->header_digest);
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    const upfw_slot &s = header.slots[i];
    if (!slot_has_payload(s)) continue;
    // The cast makes the sum 64-bit, so a large offset plus size cannot wrap around to a small
    // value that would pass the check.
    if (static_cast<uint64_t>(s.offset) + s.size > *image_size) return SIG_SLOT_RANGE;
    // Digests are stored in slot order, and only slots with a payload get one.
    sig_slot_digest &d = out->slots[out->count++];
    d.slot = static_cast<uint32_t>(i);
    r = sig_digest_slot(fd, s, d.digest);
    if (r != SIG_OK) return r;
  }
  // Every key signs the same bytes; the signatures themselves are not signed.
  uint8_t block[SIG_MAX_SIZE];
  // The signatures are still zero when the block is encoded. The bytes signed are the first
  // sig_signed_size bytes of this encoding.
  if (sig_encode(*out, block, sizeof block) == 0) return SIG_COUNT_LENGTH;
  for (size_t i = 0; i < n; i++)
    crypto_sign_detached(out->signers[i].signature, nullptr, block, sig_signed_size(*out), keys[i].key);
  return SIG_OK;
}
