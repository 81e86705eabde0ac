// The signature block's bytes: the strict parser that finds it at the end
// of a file, and the encoder that writes it. Every field is checked against
// the length the block gives itself and against the image's header before
// anything is taken from it.
#include "trust/sig_block.h"

#include <cstring>

#include "common/le.h"

namespace {

constexpr size_t OFF_VERSION = 8, OFF_KEY_ID = 12, OFF_IMAGE_SIZE = 20, OFF_HEADER_DIGEST = 28, OFF_COUNT = 60;
static_assert(OFF_COUNT + 4 == SIG_FIXED_SIZE, "fixed part of the block");

// The block length that n slot digests give.
constexpr uint64_t block_size_for(uint64_t n) { return SIG_MIN_SIZE + n * SIG_ENTRY_SIZE; }

// Checks the digest list against the header: one entry per slot that
// carries a payload, ascending, each payload inside the signed image.
sig_result check_slots(const uint8_t *entries, uint32_t count, uint64_t image_size, const upfw_header &header) {
  uint32_t want = 0;
  for (const upfw_slot &s : header.slots) want += slot_has_payload(s) ? 1 : 0;
  if (count != want) return SIG_SLOT_COUNT;
  uint32_t k = 0;
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    const upfw_slot &s = header.slots[i];
    if (!slot_has_payload(s)) continue;
    if (le32_get(entries + k * SIG_ENTRY_SIZE) != static_cast<uint32_t>(i)) return SIG_SLOT_LIST;
    if (static_cast<uint64_t>(s.offset) + s.size > image_size) return SIG_SLOT_RANGE;
    k++;
  }
  return SIG_OK;
}

}  // namespace

sig_result sig_frame(const uint8_t *tail, size_t tail_len, uint64_t file_size, uint32_t *length) {
  if (tail_len < 4 || tail_len > file_size) return SIG_SHORT;
  const uint32_t n = le32_get(tail + tail_len - 4);
  if (n < SIG_MIN_SIZE || n > SIG_MAX_SIZE || (n - SIG_MIN_SIZE) % SIG_ENTRY_SIZE != 0) return SIG_BAD_LENGTH;
  if (file_size < UPFW_HEADER_SIZE + static_cast<uint64_t>(n)) return SIG_OUT_OF_FILE;
  if (tail_len < n) return SIG_SHORT;
  if (memcmp(tail + tail_len - n, SIG_MAGIC, sizeof SIG_MAGIC) != 0) return SIG_BAD_MAGIC;
  *length = n;
  return SIG_OK;
}

sig_result sig_parse(const uint8_t *tail, size_t tail_len, uint64_t file_size, const upfw_header &header,
                     sig_block *out) {
  uint32_t length = 0;
  const sig_result frame = sig_frame(tail, tail_len, file_size, &length);
  if (frame != SIG_OK) return frame;
  const uint8_t *p = tail + tail_len - length;
  if (le32_get(p + OFF_VERSION) != SIG_VERSION) return SIG_BAD_VERSION;
  const uint32_t count = le32_get(p + OFF_COUNT);
  if (count > UPFW_SLOT_COUNT || block_size_for(count) != length) return SIG_COUNT_LENGTH;
  const uint64_t image_size = le64_get(p + OFF_IMAGE_SIZE);
  if (image_size != file_size - length) return SIG_IMAGE_SIZE;
  const uint8_t *entries = p + SIG_FIXED_SIZE;
  const sig_result slots = check_slots(entries, count, image_size, header);
  if (slots != SIG_OK) return slots;

  out->version = SIG_VERSION;
  memcpy(out->key_id, p + OFF_KEY_ID, SIG_KEY_ID_SIZE);
  out->image_size = image_size;
  memcpy(out->header_digest, p + OFF_HEADER_DIGEST, SIG_DIGEST_SIZE);
  out->count = count;
  for (uint32_t k = 0; k < count; k++) {
    out->slots[k].slot = le32_get(entries + k * SIG_ENTRY_SIZE);
    memcpy(out->slots[k].digest, entries + k * SIG_ENTRY_SIZE + 4, SIG_DIGEST_SIZE);
  }
  memcpy(out->signature, entries + count * SIG_ENTRY_SIZE, SIG_SIGNATURE_SIZE);
  return SIG_OK;
}

size_t sig_encode(const sig_block &b, uint8_t *out, size_t cap) {
  if (b.count > UPFW_SLOT_COUNT) return 0;
  const size_t length = sig_block_size(b);
  if (cap < length) return 0;
  memcpy(out, SIG_MAGIC, sizeof SIG_MAGIC);
  le32_put(out + OFF_VERSION, b.version);
  memcpy(out + OFF_KEY_ID, b.key_id, SIG_KEY_ID_SIZE);
  le64_put(out + OFF_IMAGE_SIZE, b.image_size);
  memcpy(out + OFF_HEADER_DIGEST, b.header_digest, SIG_DIGEST_SIZE);
  le32_put(out + OFF_COUNT, b.count);
  uint8_t *entries = out + SIG_FIXED_SIZE;
  for (uint32_t k = 0; k < b.count; k++) {
    le32_put(entries + k * SIG_ENTRY_SIZE, b.slots[k].slot);
    memcpy(entries + k * SIG_ENTRY_SIZE + 4, b.slots[k].digest, SIG_DIGEST_SIZE);
  }
  memcpy(entries + b.count * SIG_ENTRY_SIZE, b.signature, SIG_SIGNATURE_SIZE);
  le32_put(out + length - 4, static_cast<uint32_t>(length));
  return length;
}

const sig_slot_digest *sig_find_slot(const sig_block &b, int slot) {
  for (uint32_t k = 0; k < b.count && k < UPFW_SLOT_COUNT; k++) {
    if (b.slots[k].slot == static_cast<uint32_t>(slot)) return &b.slots[k];
  }
  return nullptr;
}

const char *sig_result_text(sig_result r) {
  switch (r) {
    case SIG_OK: return "good signature";
    case SIG_BAD_LENGTH: return "no signature block (the length at the end of the file is no block length)";
    case SIG_OUT_OF_FILE: return "no signature block (the length at the end points into the header)";
    case SIG_BAD_MAGIC: return "no signature block (no block magic where the length points)";
    case SIG_SHORT: return "signature block cut short";
    case SIG_BAD_VERSION: return "signature block of an unknown format version";
    case SIG_COUNT_LENGTH: return "signature block's digest count disagrees with its length";
    case SIG_IMAGE_SIZE: return "signature block does not start where its image ends";
    case SIG_SLOT_COUNT: return "signature block's digest count does not match the header's payloads";
    case SIG_SLOT_LIST: return "signature block's digests name other slots than the header";
    case SIG_SLOT_RANGE: return "a payload reaches past the signed image";
    case SIG_UNKNOWN_KEY: return "signed with an unknown key";
    case SIG_BAD_SIGNATURE: return "signature does not match";
    case SIG_HEADER_DIGEST: return "header changed since signing";
    case SIG_SLOT_DIGEST: return "payload changed since signing";
    case SIG_IO: return "cannot read the image";
    case SIG_NOT_IMAGE: return "not an image (shorter than its header)";
    case SIG_CRYPTO: return "cannot start the crypto library";
  }
  return "unknown result";
}
