// The signature block of a signed update image. It stands after the last
// payload, at the very end of the file; the header and the payloads before
// it are unchanged, so readers that know nothing of signatures see an
// ordinary image. Its last four bytes give its length, so a reader finds it
// from the end of the file.
//
// Block layout (numbers little endian, n = number of slot digests):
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
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/upfw_image.h"

constexpr char SIG_MAGIC[8] = {'U', 'P', 'F', 'W', '-', 'S', 'I', 'G'};
constexpr uint32_t SIG_VERSION = 1;
constexpr size_t SIG_KEY_ID_SIZE = 8;
constexpr size_t SIG_DIGEST_SIZE = 32;
constexpr size_t SIG_SIGNATURE_SIZE = 64;
constexpr size_t SIG_PUBLIC_KEY_SIZE = 32;
constexpr size_t SIG_SECRET_KEY_SIZE = 64;
constexpr size_t SIG_FIXED_SIZE = 64;  // magic .. digest count
constexpr size_t SIG_ENTRY_SIZE = 4 + SIG_DIGEST_SIZE;
constexpr size_t SIG_MIN_SIZE = SIG_FIXED_SIZE + SIG_SIGNATURE_SIZE + 4;
constexpr size_t SIG_MAX_SIZE = SIG_MIN_SIZE + UPFW_SLOT_COUNT * SIG_ENTRY_SIZE;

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

struct sig_block {
  uint32_t version;
  uint8_t key_id[SIG_KEY_ID_SIZE];
  uint64_t image_size;
  uint8_t header_digest[SIG_DIGEST_SIZE];
  uint32_t count;
  sig_slot_digest slots[UPFW_SLOT_COUNT];
  uint8_t signature[SIG_SIGNATURE_SIZE];
};

// The block's length on disk, and the length of its signed part.
inline size_t sig_block_size(const sig_block &b) { return SIG_MIN_SIZE + b.count * SIG_ENTRY_SIZE; }
inline size_t sig_signed_size(const sig_block &b) { return SIG_FIXED_SIZE + b.count * SIG_ENTRY_SIZE; }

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
// the length, 0 when cap is too small or count is above the slot count.
// The first sig_signed_size bytes are what the signature covers.
size_t sig_encode(const sig_block &b, uint8_t *out, size_t cap);

// The slot digest entry of `slot` in the block; nullptr when it has none.
const sig_slot_digest *sig_find_slot(const sig_block &b, int slot);
