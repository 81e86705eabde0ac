// upfw-pack's signing commands: keygen, sign, verify, and the signing step
// of --sign when packing.
#pragma once

// upfw-pack keygen NAME / sign --key NAME.key IMAGE / verify --pub NAME.pub
// IMAGE. args[0] is the command's name. Exit status: 0 done (for verify: a
// good signature), 1 failed, 2 bad arguments.
int pack_keygen_main(int argc, char **argv);
int pack_sign_main(int argc, char **argv);
int pack_verify_main(int argc, char **argv);

// Signs the image at image_path with the secret key file, replacing a
// block it ends in. 0, or -1 after a message.
int pack_sign_image(const char *image_path, const char *key_path);
