// Checking a signed image, and computing the block that signs one.
//
// The order of a full check (sig_verify_image): the block is parsed
// against the header, its key is found by id among the trusted public keys
// and its Ed25519 signature checked; only then are the header's and each
// payload's SHA-256 compared with the digests that the signature covers.
//
// A caller that reads the payloads anyway (the update run, which copies
// them to flash) can check them on the way instead: sig_read_image_block
// and sig_check_signature first, then sig_check_header on the header's
// bytes, and for each payload a sig_hash fed with the bytes it reads and
// sig_check_slot at the end.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "image/upfw_image.h"
#include "trust/sig_block.h"
#include "trust/sig_keys.h"

// ---- digests ------------------------------------------------------------------

// SHA-256 over bytes fed in pieces (one payload, read as it comes).
struct sig_hash {
  crypto_hash_sha256_state state;
};
void sig_hash_begin(sig_hash *h);
void sig_hash_feed(sig_hash *h, const void *data, size_t len);
void sig_hash_end(sig_hash *h, uint8_t digest[SIG_DIGEST_SIZE]);

// SIG_OK when the header's 2048 bytes are the signed ones, else
// SIG_HEADER_DIGEST.
sig_result sig_check_header(const sig_block &b, const uint8_t header_bytes[UPFW_HEADER_SIZE]);
// SIG_OK when digest is the signed digest of the slot; SIG_SLOT_DIGEST when
// not; SIG_SLOT_LIST when the block holds no digest for that slot.
sig_result sig_check_slot(const sig_block &b, int slot, const uint8_t digest[SIG_DIGEST_SIZE]);
// What the check found for one signature of a block: the index of its key
// among the keys given (-1 when none has its id) and whether it holds.
struct sig_signer_check {
  int key;
  bool good;
};
// Checks every signature of the block whose key id is among keys[n]:
// SIG_OK when at least one is and each of those holds; SIG_BAD_SIGNATURE
// when one of them does not (a block that a trusted key did not sign as it
// stands is refused, whatever else signed it); SIG_UNKNOWN_KEY when no
// signature is by a given key; SIG_CRYPTO. Signatures by other keys cannot
// be checked and count for nothing. `found` (optional) gets one entry per
// signature of the block.
sig_result sig_check_signers(const sig_block &b, const sig_public_key *keys, size_t n,
                             sig_signer_check found[SIG_MAX_SIGNERS] = nullptr);
// The same, without the per-signature findings.
sig_result sig_check_signature(const sig_block &b, const sig_public_key *keys, size_t n);

// ---- reading an open image (through the platform layer) --------------------------

// Reads exactly len bytes at offset; false on an error or an early end
// (errno 0 for the end).
bool sig_read_at(int fd, void *buf, size_t len, uint64_t offset);

// The header's raw bytes and decoded fields from file offset 0, and the
// file's size. SIG_OK, SIG_NOT_IMAGE or SIG_IO (errno).
sig_result sig_read_header(int fd, uint8_t bytes[UPFW_HEADER_SIZE], upfw_header *header, uint64_t *file_size);
// The block at the end of the file, parsed against the header.
sig_result sig_read_image_block(int fd, uint64_t file_size, const upfw_header &header, sig_block *out);
// Where the block starts: file_size when the file ends in no block frame.
// SIG_OK or SIG_IO.
sig_result sig_image_end(int fd, uint64_t file_size, uint64_t *image_size);
// The header (raw bytes and decoded fields) and the block at the end of
// the file, parsed against it: sig_read_header then sig_read_image_block.
sig_result sig_read_signed(int fd, uint8_t bytes[UPFW_HEADER_SIZE], upfw_header *header, sig_block *out);
// SHA-256 of a slot's payload (size bytes at its offset) and, when crc is
// given, its CRC-32 from the same reads. SIG_OK, SIG_IO, or SIG_SLOT_RANGE
// when the file ends before the payload does.
sig_result sig_digest_slot(int fd, const upfw_slot &s, uint8_t digest[SIG_DIGEST_SIZE], uint32_t *crc = nullptr);

// The full check of an open image against the trusted keys[n]. On
// SIG_SLOT_DIGEST (and SIG_IO while reading a payload) *bad_slot names the
// slot; it is -1 otherwise. `block` and `found` (optional) get the parsed
// block and the findings per signature once the block has parsed.
sig_result sig_verify_image(int fd, const sig_public_key *keys, size_t n, int *bad_slot, sig_block *block = nullptr,
                            sig_signer_check found[SIG_MAX_SIGNERS] = nullptr);

// ---- signing ------------------------------------------------------------------------

// How to sign: the block format and, in format 2, the security version.
struct sig_sign_format {
  uint32_t version;           // SIG_VERSION (exactly one key) or SIG_VERSION_2 (1 to 4 keys)
  uint32_t security_version;  // format 2 only
};

// The block that signs the open image with keys[n], each key signing the
// same bytes: the image is the file up to an existing block (which the new
// one replaces) or the whole file. *image_size: where the block goes; the
// file is to end right after it. Only reads the file. SIG_OK,
// SIG_NOT_IMAGE, SIG_IO, SIG_SLOT_RANGE (a payload runs past the image),
// SIG_SIGNER_LIST (a key count the format cannot carry, or a key twice) or
// SIG_CRYPTO.
sig_result sig_sign_image(int fd, const sig_secret_key *keys, size_t n, const sig_sign_format &format,
                          sig_block *out, uint64_t *image_size);
// A format-1 block by one key.
inline sig_result sig_sign_image(int fd, const sig_secret_key &key, sig_block *out, uint64_t *image_size) {
  return sig_sign_image(fd, &key, 1, {SIG_VERSION, 0}, out, image_size);
}
