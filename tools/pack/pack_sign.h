// upfw-pack's signing commands: keygen, sign, verify, and the signing step
// of --sign when packing.
#pragma once

#include <cstdint>

// upfw-pack keygen NAME / sign --key NAME.key [--key ...] [--security-version
// N] IMAGE / verify --pub NAME.pub [--pub ...] IMAGE. args[0] is the command's name. Exit status: 0 done (for verify: a
// good signature), 1 failed, 2 bad arguments.
int pack_keygen_main(int argc, char **argv);
int pack_sign_main(int argc, char **argv);
int pack_verify_main(int argc, char **argv);

// The security version to sign with, when one was asked for.
struct pack_sign_format {
  uint32_t security_version;
  bool security_version_set;
};
// Parses --security-version's value (decimal, 32 bits) into *format; false
// after a message.
bool pack_parse_security_version(const char *text, pack_sign_format *format);

// Signs the image at image_path with the count (1 to 4) secret key files,
// replacing a block it ends in. One key and no security version: a block
// of format 1; otherwise format 2 with every key signing the same bytes and
// the security version (0 when not set). 0, or -1 after a message.
int pack_sign_image(const char *image_path, const char *const *key_paths, int count, const pack_sign_format &format);
