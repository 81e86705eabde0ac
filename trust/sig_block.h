// The signature block of a signed update image. It stands after the last
// payload, at the very end of the file; the header and the payloads before
// it are unchanged, so readers that know nothing of signatures see an
// ordinary image. Its last four bytes give its length, so a reader finds it
// from the end of the file. Two formats exist; docs/signing.md has both.
//
// Format 1 (numbers little endian, n = number of slot digests):
//   0        8   magic "UPFW-SIG"
//   8        4   format version (1)
//   12       8   key id: the first 8 bytes of SHA-256 of the public key
//   20       8   image size: the bytes of the file before the block
//   28      32   SHA-256 of the 2048-byte header
//   60       4   n: one digest per slot that carries a payload
//   64    36*n   per slot, ascending: u32 slot number, SHA-256 of the
//                size bytes at the slot's offset
//   64+36n  64   Ed25519 signature over bytes 0 .. 64+36n of the block
//   128+36n  4   block length, 132 + 36n
//
// Format 2 adds a security version and carries k signatures (1 to 4, by
// different keys) over the same signed bytes, 0 .. 60+36n:
//   0        8   magic "UPFW-SIG"
//   8        4   format version (2)
//   12       4   security version
//   16       8   image size
//   24      32   SHA-256 of the header
//   56       4   n
//   60    36*n   slot digests as above
//   60+36n   4   k (not signed: each signature stands on its own)
//   64+36n 72*k  per signature: 8-byte key id, 64-byte Ed25519 signature
//   64+36n+72k 4 block length, 68 + 36n + 72k
// Format-1 lengths are 24 modulo 36 and format-2 lengths 32 modulo 36, so
// the length alone tells which format a block claims to be.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/upfw_image.h"

constexpr char SIG_MAGIC[8] = {'U', 'P', 'F', 'W', '-', 'S', 'I', 'G'};
constexpr uint32_t SIG_VERSION = 1;    // one key, no security version
constexpr uint32_t SIG_VERSION_2 = 2;  // security version, up to four keys
constexpr size_t SIG_MAX_SIGNERS = 4;
constexpr size_t SIG_KEY_ID_SIZE = 8;
constexpr size_t SIG_DIGEST_SIZE = 32;
constexpr size_t SIG_SIGNATURE_SIZE = 64;
constexpr size_t SIG_PUBLIC_KEY_SIZE = 32;
constexpr size_t SIG_SECRET_KEY_SIZE = 64;
constexpr size_t SIG_FIXED_SIZE = 64;  // format 1: magic .. digest count
constexpr size_t SIG_ENTRY_SIZE = 4 + SIG_DIGEST_SIZE;
constexpr size_t SIG_MIN_SIZE = SIG_FIXED_SIZE + SIG_SIGNATURE_SIZE + 4;  // format 1, no digest
constexpr size_t SIG2_FIXED_SIZE = 60;  // format 2: magic .. digest count
constexpr size_t SIG2_SIGNER_SIZE = SIG_KEY_ID_SIZE + SIG_SIGNATURE_SIZE;
// Format 2 without digests and signatures: the fixed part, k and the length.
constexpr size_t SIG2_BASE_SIZE = SIG2_FIXED_SIZE + 4 + 4;
constexpr size_t SIG_MAX_SIZE =
    SIG2_BASE_SIZE + UPFW_SLOT_COUNT * SIG_ENTRY_SIZE + SIG_MAX_SIGNERS * SIG2_SIGNER_SIZE;

// Named results of parsing, signing and verifying. The order is part of
// no interface; sig_result_text words each for the operator.
enum sig_result {
  SIG_OK = 0,
  // framing: no block was found at the end of the file
  SIG_BAD_LENGTH,    // the length at the end is no block length
  SIG_OUT_OF_FILE,   // the length points before the end of the header
  SIG_BAD_MAGIC,     // no block magic where the length points
  // a block is there but it is damaged or does not fit the image
  SIG_SHORT,            // fewer bytes at hand than the block's length
  SIG_BAD_VERSION,      // a format version this tool does not know
  SIG_COUNT_LENGTH,     // the digest count disagrees with the length
  SIG_IMAGE_SIZE,       // the recorded image size is not where the block starts
  SIG_SLOT_COUNT,       // the digest count is not the header's payload count
  SIG_SLOT_LIST,        // the digests name other slots, or not in order
  SIG_SLOT_RANGE,       // a payload reaches into the block or past it
  SIG_SIGNER_LIST,      // no signature, more than four, or one key twice
  // verification
  SIG_UNKNOWN_KEY,      // no given public key has the block's key id
  SIG_BAD_SIGNATURE,    // the signature does not match the block
  SIG_HEADER_DIGEST,    // the header is not the one that was signed
  SIG_SLOT_DIGEST,      // a payload is not the one that was signed
  SIG_IO,               // reading or writing the image failed (errno)
  SIG_NOT_IMAGE,        // the file is shorter than an image header
  SIG_CRYPTO,           // the crypto library could not start
};

// A short fixed text for a result ("signature does not match").
const char *sig_result_text(sig_result r);

// Whether a result means the file ends in a signature block (damaged or
// not), as opposed to an image without one.
inline bool sig_block_present(sig_result r) {
  return r != SIG_BAD_LENGTH && r != SIG_OUT_OF_FILE && r != SIG_BAD_MAGIC;
}

struct sig_slot_digest {
  uint32_t slot;
  uint8_t digest[SIG_DIGEST_SIZE];
};

// One signature and the id of the key that made it.
struct sig_signer {
  uint8_t key_id[SIG_KEY_ID_SIZE];
  uint8_t signature[SIG_SIGNATURE_SIZE];
};

struct sig_block {
  uint32_t version;           // SIG_VERSION or SIG_VERSION_2
  uint32_t security_version;  // 0 in format 1
  uint64_t image_size;
  uint8_t header_digest[SIG_DIGEST_SIZE];
  uint32_t count;
  sig_slot_digest slots[UPFW_SLOT_COUNT];
  uint32_t signer_count;  // 1 in format 1
  sig_signer signers[SIG_MAX_SIGNERS];
};

// The block's length on disk, and the length of its signed part (in format
// 1 the key id is signed with the rest; in format 2 no signature is).
size_t sig_block_size(const sig_block &b);
size_t sig_signed_size(const sig_block &b);

// Finds the block's frame at the end of a file of file_size bytes: the
// length in the last four bytes, and the magic where it points. tail holds
// the last tail_len bytes of the file. On SIG_OK *length is the block's
// length; otherwise SIG_BAD_LENGTH, SIG_OUT_OF_FILE, SIG_SHORT or
// SIG_BAD_MAGIC.
sig_result sig_frame(const uint8_t *tail, size_t tail_len, uint64_t file_size, uint32_t *length);

// Parses the block at the end of a file of file_size bytes. tail holds the
// last tail_len bytes of the file (tail_len <= file_size); SIG_MAX_SIZE is
// always enough. header: the image's decoded header, which the digest list
// must match. *out is written only on SIG_OK.
sig_result sig_parse(const uint8_t *tail, size_t tail_len, uint64_t file_size, const upfw_header &header,
                     sig_block *out);

// Writes the block's bytes (sig_block_size of them) to out[cap]; returns
// the length, 0 when cap is too small, count is above the slot count, the
// version is unknown or the signer count does not suit it. The first
// sig_signed_size bytes are what every signature covers.
size_t sig_encode(const sig_block &b, uint8_t *out, size_t cap);

// The slot digest entry of `slot` in the block; nullptr when it has none.
const sig_slot_digest *sig_find_slot(const sig_block &b, int slot);
