// The signature check of an image file, on its own.
#include "trust/image_trust.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "platform/platform.h"

namespace {

// One pass over a payload: its SHA-256 checked against the block.
sig_result check_payload(int fd, const sig_block &b, int slot, const upfw_slot &s) {
  uint8_t digest[SIG_DIGEST_SIZE];
  // A read or digest failure is returned as it is; otherwise the digest is compared with this
  // slot's entry in the signature block.
  const sig_result r = sig_digest_slot(fd, s, digest);
  return r != SIG_OK ? r : sig_check_slot(b, slot, digest);
}

trust_verdict check_open_image(int fd, const trust_keys &keys) {
  // The slot stays -1 unless a payload check fails.
  trust_verdict v = {SIG_OK, -1};
  uint8_t bytes[UPFW_HEADER_SIZE];
  upfw_header header;
  sig_block block;
  // Each step runs only while the previous ones succeeded, so the verdict holds the first failure.
  v.result = sig_read_signed(fd, bytes, &header, &block);
  if (v.result == SIG_OK) v.result = sig_check_signature(block, keys.keys, keys.count);
  if (v.result == SIG_OK) v.result = sig_check_header(block, bytes);
  // Slots without a payload are skipped; the loop stops at the first failing payload and records
  // its slot.
  for (int i = 0; v.result == SIG_OK && i < UPFW_SLOT_COUNT; i++) {
    if (!slot_has_payload(header.slots[i])) continue;
    v.result = check_payload(fd, block, i, header.slots[i]);
    if (v.result != SIG_OK) v.slot = i;
  }
  return v;
}

}  // namespace

trust_verdict trust_check_image(const char *path, const trust_keys &keys) {
  if (!sig_crypto_init()) return {SIG_CRYPTO, -1};
  // Not blocking on open: a FIFO put in the image's place is refused below.
  const int fd = plat_open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {SIG_IO, -1};
  struct stat st;
  trust_verdict v = {SIG_NOT_IMAGE, -1};
  if (plat_fstat(fd, &st) != 0)
    v.result = SIG_IO;
  else if (S_ISREG(st.st_mode))
    v = check_open_image(fd, keys);
  // errno is kept across the close so that trust_verdict_text can report why a SIG_IO failure
  // happened.
  const int err = errno;
  plat_close(fd);
  errno = err;
  return v;
}

void trust_verdict_text(const trust_verdict &v, char *buf, size_t size) {
  const char *text = sig_result_text(v.result);
  // A payload failure names its slot; only results with no slot append the errno text for SIG_IO.
  if (v.slot >= 0 && v.slot < UPFW_SLOT_COUNT)
    snprintf(buf, size, "%s (slot %s)", text, slot_table[v.slot]);
  else if (v.result == SIG_IO)
    snprintf(buf, size, "%s: %s", text, strerror(errno));
  else
    snprintf(buf, size, "%s", text);
}
