// The signature check of an image about to be extracted or installed, and
// what it leaves for the steps after it.
//
// trust_check_image makes one pass over the image: it reads the header and
// the signature block, checks the signature against the stored keys, then
// reads every payload once, feeding the bytes to SHA-256 and CRC-32 alike.
// The update run takes those CRC-32 values instead of reading the payloads
// a second time. The image may still change after the check, so the run
// compares the header it reads again with the signed one, and the writer
// and the extraction hash the bytes they read themselves (trust_slot_*):
// the bytes installed are the bytes verified.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/upfw_image.h"
#include "trust/key_store.h"
#include "trust/sig_block.h"
#include "trust/sig_verify.h"

// Outcome of a check: the result and, for a payload, its slot (-1 when the
// fault is not a payload's).
struct trust_verdict {
  sig_result result;
  int slot;
};

// Checks the image at path (a regular file) against keys. On SIG_OK the
// image's block and payload CRC-32 values become the process's trusted
// state (trust_active() is then true).
trust_verdict trust_check_image(const char *path, const trust_keys &keys);

// Only reads: the key id named by the signature block the image at path
// ends in. false when it ends in no block that parses.
bool trust_image_key_id(const char *path, uint8_t id[SIG_KEY_ID_SIZE]);

// One line for the operator: "<result text>" and " (slot NAME)" for a
// payload, into buf[size].
void trust_verdict_text(const trust_verdict &v, char *buf, size_t size);

// Whether an image was checked in this process: the steps after the check
// then verify what they read against its block.
bool trust_active(void);

// CRC-32 values of the payloads read by the check, for check_img_crc.
void trust_known_crcs(uint32_t crc[UPFW_SLOT_COUNT], bool known[UPFW_SLOT_COUNT]);

// SIG_OK when the 2048 header bytes are the signed ones (always without an
// active check).
sig_result trust_check_header(const uint8_t bytes[UPFW_HEADER_SIZE]);

// A payload's bytes as a later step reads them: begin, feed in order, end.
// trust_slot_end gives SIG_OK when they are the signed bytes of the slot,
// or no bytes at all for a slot without a payload (always without an
// active check).
void trust_slot_begin(void);
void trust_slot_feed(const void *data, size_t len);
sig_result trust_slot_end(int slot);

// The extraction's view of the same three calls (image/upfw_image.h).
extern const image_payload_check trust_payload_check;

// Forgets the checked image (tests run several in one process).
void trust_reset(void);
