// upfw-pack's image builder: the packing options, their parser and the
// writer of the image.
#pragma once

#include <cstdint>

#include "image/upfw_image.h"
#include "tools/pack/pack_sign.h"

struct pack_options {
  const char *out;
  const char *payload[UPFW_SLOT_COUNT];
  uint32_t version[UPFW_SLOT_COUNT];
  bool version_set[UPFW_SLOT_COUNT];
  uint32_t default_version;
  uint32_t date;
  uint64_t ai_mask;
  const char *sign_keys[4];  // --sign, in the order given (up to four)
  int sign_count;
  pack_sign_format sign_format;  // --security-version
  bool list;
};

// Parses the packing options (argv[0] is the program) into *o. -1 to go on
// packing; otherwise the exit status (0 after --help, 2 after a message on a
// bad option).
int parse_pack_options(int argc, char **argv, pack_options *o);
// Writes the whole image o.out; 0, or -1 after a message (no image is left
// behind then).
int pack_write_image(const pack_options &o);
