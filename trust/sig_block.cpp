// The signature block's bytes: the strict parser that finds it at the end
// of a file, and the encoder that writes it. Every field is checked against
// the length the block gives itself and against the image's header before
// anything is taken from it.
#include "trust/sig_block.h"

#include <cstring>

#include "common/le.h"

namespace {

// Format 1 field offsets.
constexpr size_t OFF_VERSION = 8, OFF_KEY_ID = 12, OFF_IMAGE_SIZE = 20, OFF_HEADER_DIGEST = 28, OFF_COUNT = 60;
static_assert(OFF_COUNT + 4 == SIG_FIXED_SIZE, "fixed part of the block");
// Format 2 field offsets (the version stands where it does in format 1).
constexpr size_t OFF2_SECURITY = 12, OFF2_IMAGE_SIZE = 16, OFF2_HEADER_DIGEST = 24, OFF2_COUNT = 56;
static_assert(OFF2_COUNT + 4 == SIG2_FIXED_SIZE, "fixed part of a format-2 block");

// The block lengths that n slot digests (and k signatures) give.
constexpr uint64_t v1_size_for(uint64_t n) { return SIG_MIN_SIZE + n * SIG_ENTRY_SIZE; }
constexpr uint64_t v2_size_for(uint64_t n, uint64_t k) {
  return SIG2_BASE_SIZE + n * SIG_ENTRY_SIZE + k * SIG2_SIGNER_SIZE;
}
static_assert(v2_size_for(UPFW_SLOT_COUNT, SIG_MAX_SIGNERS) == SIG_MAX_SIZE, "largest block");
static_assert(v1_size_for(UPFW_SLOT_COUNT) < SIG_MAX_SIZE, "a format-1 block fits the tail buffer");

// The format a block length belongs to, 0 for none. Format-1 lengths are
// 132 + 36n (n 0..7); format-2 lengths 68 + 36m, where m = n + 2k is 2 to
// 15. The two never meet: 132 and 68 differ modulo 36.
uint32_t format_of_length(uint64_t len) {
  if (len >= SIG_MIN_SIZE && len <= v1_size_for(UPFW_SLOT_COUNT) && (len - SIG_MIN_SIZE) % SIG_ENTRY_SIZE == 0)
    return SIG_VERSION;
  if (len >= v2_size_for(0, 1) && len <= SIG_MAX_SIZE && (len - SIG2_BASE_SIZE) % SIG_ENTRY_SIZE == 0)
    return SIG_VERSION_2;
  return 0;
}
static_assert((SIG2_SIGNER_SIZE % SIG_ENTRY_SIZE) == 0, "a signature is two digest entries long");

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

// The fields both formats share once their offsets are known.
struct layout {
  size_t image_size, header_digest, count;
};

// Reads the image size, header digest and digest list that both formats
// carry, at the format's offsets (the count is checked by the caller).
void parse_common(const uint8_t *p, const layout &at, sig_block *b) {
  b->count = le32_get(p + at.count);
  b->image_size = le64_get(p + at.image_size);
  memcpy(b->header_digest, p + at.header_digest, SIG_DIGEST_SIZE);
  const uint8_t *entries = p + at.count + 4;
  for (uint32_t k = 0; k < b->count; k++) {
    b->slots[k].slot = le32_get(entries + k * SIG_ENTRY_SIZE);
    memcpy(b->slots[k].digest, entries + k * SIG_ENTRY_SIZE + 4, SIG_DIGEST_SIZE);
  }
}

sig_result parse_v1(const uint8_t *p, uint32_t length, sig_block *b) {
  static const layout at = {OFF_IMAGE_SIZE, OFF_HEADER_DIGEST, OFF_COUNT};
  const uint32_t count = le32_get(p + OFF_COUNT);
  if (count > UPFW_SLOT_COUNT || v1_size_for(count) != length) return SIG_COUNT_LENGTH;
  b->version = SIG_VERSION;
  b->security_version = 0;
  b->signer_count = 1;
  memcpy(b->signers[0].key_id, p + OFF_KEY_ID, SIG_KEY_ID_SIZE);
  memcpy(b->signers[0].signature, p + SIG_FIXED_SIZE + count * SIG_ENTRY_SIZE, SIG_SIGNATURE_SIZE);
  parse_common(p, at, b);
  return SIG_OK;
}

sig_result parse_v2(const uint8_t *p, uint32_t length, sig_block *b) {
  static const layout at = {OFF2_IMAGE_SIZE, OFF2_HEADER_DIGEST, OFF2_COUNT};
  const uint32_t count = le32_get(p + OFF2_COUNT);
  // k stands after the digests: the count must leave room for it first.
  if (count > UPFW_SLOT_COUNT || v2_size_for(count, 0) > length) return SIG_COUNT_LENGTH;
  const uint8_t *k_at = p + SIG2_FIXED_SIZE + count * SIG_ENTRY_SIZE;
  const uint32_t k = le32_get(k_at);
  if (k == 0 || k > SIG_MAX_SIGNERS) return v2_size_for(count, k) == length ? SIG_SIGNER_LIST : SIG_COUNT_LENGTH;
  if (v2_size_for(count, k) != length) return SIG_COUNT_LENGTH;
  b->version = SIG_VERSION_2;
  b->security_version = le32_get(p + OFF2_SECURITY);
  b->signer_count = k;
  for (uint32_t i = 0; i < k; i++) {
    const uint8_t *s = k_at + 4 + i * SIG2_SIGNER_SIZE;
    memcpy(b->signers[i].key_id, s, SIG_KEY_ID_SIZE);
    memcpy(b->signers[i].signature, s + SIG_KEY_ID_SIZE, SIG_SIGNATURE_SIZE);
    for (uint32_t j = 0; j < i; j++)
      if (memcmp(b->signers[j].key_id, b->signers[i].key_id, SIG_KEY_ID_SIZE) == 0) return SIG_SIGNER_LIST;
  }
  parse_common(p, at, b);
  return SIG_OK;
}

}  // namespace

size_t sig_block_size(const sig_block &b) {
  if (b.version == SIG_VERSION) return static_cast<size_t>(v1_size_for(b.count));
  return static_cast<size_t>(v2_size_for(b.count, b.signer_count));
}

size_t sig_signed_size(const sig_block &b) {
  return (b.version == SIG_VERSION ? SIG_FIXED_SIZE : SIG2_FIXED_SIZE) + b.count * SIG_ENTRY_SIZE;
}

sig_result sig_frame(const uint8_t *tail, size_t tail_len, uint64_t file_size, uint32_t *length) {
  if (tail_len < 4 || tail_len > file_size) return SIG_SHORT;
  const uint32_t n = le32_get(tail + tail_len - 4);
  if (format_of_length(n) == 0) return SIG_BAD_LENGTH;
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
  // The version must be the one the block's length belongs to.
  const uint32_t version = le32_get(p + OFF_VERSION);
  if (version != format_of_length(length)) return SIG_BAD_VERSION;
  sig_block b;
  memset(&b, 0, sizeof b);
  sig_result r = version == SIG_VERSION ? parse_v1(p, length, &b) : parse_v2(p, length, &b);
  if (r != SIG_OK) return r;
  if (b.image_size != file_size - length) return SIG_IMAGE_SIZE;
  const uint8_t *entries = p + sig_signed_size(b) - b.count * SIG_ENTRY_SIZE;
  r = check_slots(entries, b.count, b.image_size, header);
  if (r != SIG_OK) return r;
  *out = b;
  return SIG_OK;
}

namespace {

// The digest count and list at `count_at`.
void encode_slots(const sig_block &b, uint8_t *count_at) {
  le32_put(count_at, b.count);
  uint8_t *entries = count_at + 4;
  for (uint32_t k = 0; k < b.count; k++) {
    le32_put(entries + k * SIG_ENTRY_SIZE, b.slots[k].slot);
    memcpy(entries + k * SIG_ENTRY_SIZE + 4, b.slots[k].digest, SIG_DIGEST_SIZE);
  }
}

}  // namespace

size_t sig_encode(const sig_block &b, uint8_t *out, size_t cap) {
  if (b.count > UPFW_SLOT_COUNT) return 0;
  if (b.version == SIG_VERSION ? b.signer_count != 1
                               : b.version != SIG_VERSION_2 || b.signer_count == 0 || b.signer_count > SIG_MAX_SIGNERS)
    return 0;
  const size_t length = sig_block_size(b);
  if (cap < length) return 0;
  memcpy(out, SIG_MAGIC, sizeof SIG_MAGIC);
  le32_put(out + OFF_VERSION, b.version);
  const size_t signed_size = sig_signed_size(b);
  if (b.version == SIG_VERSION) {
    memcpy(out + OFF_KEY_ID, b.signers[0].key_id, SIG_KEY_ID_SIZE);
    le64_put(out + OFF_IMAGE_SIZE, b.image_size);
    memcpy(out + OFF_HEADER_DIGEST, b.header_digest, SIG_DIGEST_SIZE);
    encode_slots(b, out + OFF_COUNT);
    memcpy(out + signed_size, b.signers[0].signature, SIG_SIGNATURE_SIZE);
  } else {
    le32_put(out + OFF2_SECURITY, b.security_version);
    le64_put(out + OFF2_IMAGE_SIZE, b.image_size);
    memcpy(out + OFF2_HEADER_DIGEST, b.header_digest, SIG_DIGEST_SIZE);
    encode_slots(b, out + OFF2_COUNT);
    le32_put(out + signed_size, b.signer_count);
    for (uint32_t i = 0; i < b.signer_count; i++) {
      uint8_t *s = out + signed_size + 4 + i * SIG2_SIGNER_SIZE;
      memcpy(s, b.signers[i].key_id, SIG_KEY_ID_SIZE);
      memcpy(s + SIG_KEY_ID_SIZE, b.signers[i].signature, SIG_SIGNATURE_SIZE);
    }
  }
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
    case SIG_SIGNER_LIST: return "signature block's signature list is damaged (none, too many, or a key twice)";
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
