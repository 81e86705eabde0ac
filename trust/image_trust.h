// The signature check of an image about to be extracted or installed, and
// what it leaves for the steps after it.
//
// trust_check_image makes one pass over the image: it reads the header and
// the signature block, checks the signature against the stored keys, then
// reads every payload once and compares its SHA-256. The install plan
// (install/) makes the same checks inside its own single pass, on the very
// bytes it keeps; this one serves the tests and the tools.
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

// Checks the image at path (a regular file) against keys. Only reads.
trust_verdict trust_check_image(const char *path, const trust_keys &keys);

// One line for the operator: "<result text>" and " (slot NAME)" for a
// payload, into buf[size].
void trust_verdict_text(const trust_verdict &v, char *buf, size_t size);
