// The signature check before an extraction or an update, and the trusted
// state it leaves for the run, the writer and the extraction.
#include "trust/image_trust.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "platform/platform.h"

namespace {

struct trusted_image {
  bool active = false;
  sig_block block;
  uint32_t crc[UPFW_SLOT_COUNT] = {};
  bool crc_known[UPFW_SLOT_COUNT] = {};
  sig_hash slot_hash;  // the payload a later step is reading
  uint64_t slot_fed = 0;  // and how many of its bytes it read
};
trusted_image g_trust;

// One pass over a payload: its SHA-256 checked against the block, its
// CRC-32 kept for the run.
sig_result check_payload(int fd, const sig_block &b, int slot, const upfw_slot &s, trusted_image *t) {
  uint8_t digest[SIG_DIGEST_SIZE];
  uint32_t crc = 0;
  const sig_result r = sig_digest_slot(fd, s, digest, &crc);
  if (r != SIG_OK) return r;
  t->crc[slot] = crc;
  t->crc_known[slot] = true;
  return sig_check_slot(b, slot, digest);
}

trust_verdict check_open_image(int fd, const trust_keys &keys, trusted_image *t) {
  trust_verdict v = {SIG_OK, -1};
  uint8_t bytes[UPFW_HEADER_SIZE];
  upfw_header header;
  v.result = sig_read_signed(fd, bytes, &header, &t->block);
  if (v.result == SIG_OK) v.result = sig_check_signature(t->block, keys.keys, keys.count);
  if (v.result == SIG_OK) v.result = sig_check_header(t->block, bytes);
  for (int i = 0; v.result == SIG_OK && i < UPFW_SLOT_COUNT; i++) {
    if (!slot_has_payload(header.slots[i])) continue;
    v.result = check_payload(fd, t->block, i, header.slots[i], t);
    if (v.result != SIG_OK) v.slot = i;
  }
  return v;
}

}  // namespace

trust_verdict trust_check_image(const char *path, const trust_keys &keys) {
  trust_reset();
  if (!sig_crypto_init()) return {SIG_CRYPTO, -1};
  // Not blocking on open: a FIFO put in the image's place is refused below.
  const int fd = plat_open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {SIG_IO, -1};
  struct stat st;
  trust_verdict v = {SIG_NOT_IMAGE, -1};
  trusted_image t;
  if (plat_fstat(fd, &st) != 0)
    v.result = SIG_IO;
  else if (S_ISREG(st.st_mode))
    v = check_open_image(fd, keys, &t);
  const int err = errno;
  plat_close(fd);
  errno = err;
  if (v.result != SIG_OK) return v;
  g_trust = t;
  g_trust.active = true;
  return v;
}

bool trust_image_key_id(const char *path, uint8_t id[SIG_KEY_ID_SIZE]) {
  const int fd = plat_open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  uint8_t bytes[UPFW_HEADER_SIZE];
  upfw_header header;
  sig_block b;
  struct stat st;
  bool found = plat_fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && sig_read_signed(fd, bytes, &header, &b) == SIG_OK;
  plat_close(fd);
  if (found) memcpy(id, b.key_id, SIG_KEY_ID_SIZE);
  return found;
}

void trust_verdict_text(const trust_verdict &v, char *buf, size_t size) {
  const char *text = sig_result_text(v.result);
  if (v.slot >= 0 && v.slot < UPFW_SLOT_COUNT)
    snprintf(buf, size, "%s (slot %s)", text, slot_table[v.slot]);
  else if (v.result == SIG_IO)
    snprintf(buf, size, "%s: %s", text, strerror(errno));
  else
    snprintf(buf, size, "%s", text);
}

bool trust_active(void) { return g_trust.active; }

void trust_known_crcs(uint32_t crc[UPFW_SLOT_COUNT], bool known[UPFW_SLOT_COUNT]) {
  memcpy(crc, g_trust.crc, sizeof g_trust.crc);
  memcpy(known, g_trust.crc_known, sizeof g_trust.crc_known);
}

sig_result trust_check_header(const uint8_t bytes[UPFW_HEADER_SIZE]) {
  return g_trust.active ? sig_check_header(g_trust.block, bytes) : SIG_OK;
}

void trust_slot_begin(void) {
  if (!g_trust.active) return;
  sig_hash_begin(&g_trust.slot_hash);
  g_trust.slot_fed = 0;
}

void trust_slot_feed(const void *data, size_t len) {
  if (!g_trust.active) return;
  sig_hash_feed(&g_trust.slot_hash, data, len);
  g_trust.slot_fed += len;
}

sig_result trust_slot_end(int slot) {
  if (!g_trust.active) return SIG_OK;
  uint8_t digest[SIG_DIGEST_SIZE];
  sig_hash_end(&g_trust.slot_hash, digest);
  // A slot without a payload in the signed header has no digest in the
  // block: a partition selected only to be erased (the AI partition) reads
  // no byte of the image, and any byte read for it is not a signed one.
  if (!sig_find_slot(g_trust.block, slot)) return g_trust.slot_fed == 0 ? SIG_OK : SIG_SLOT_LIST;
  return sig_check_slot(g_trust.block, slot, digest);
}

namespace {
bool extraction_ok(int slot) { return trust_slot_end(slot) == SIG_OK; }
}  // namespace

const image_payload_check trust_payload_check = {trust_slot_begin, trust_slot_feed, extraction_ok};

void trust_reset(void) { g_trust = trusted_image(); }
