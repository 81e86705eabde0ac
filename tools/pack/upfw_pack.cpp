// upfw-pack: builds an update image from payload files.
//
// The image is a 2048-byte header of seven slot records and the AI-type
// mask, followed by the payloads in slot order. Every slot is named and
// versioned; a slot with a payload gets the running file offset (starting
// at 2048), its length padded with 0xFF to the slot's padding unit (131072
// bytes for the boot loaders, 2048 otherwise), addr and flag 0, the image's
// date and the CRC-32 of the padded payload. Nothing stands between or
// after the payloads.
//
// Payloads are streamed through a fixed buffer; the header is written last
// (pack_image.cpp).
#include <cstring>
#include <unistd.h>

#include "image/upfw_image.h"
#include "platform/platform.h"
#include "tools/pack/pack_image.h"
#include "tools/pack/pack_sign.h"

int main(int argc, char **argv) {
  if (argc > 1) {
    if (strcmp(argv[1], "keygen") == 0) return pack_keygen_main(argc - 1, argv + 1);
    if (strcmp(argv[1], "sign") == 0) return pack_sign_main(argc - 1, argv + 1);
    if (strcmp(argv[1], "verify") == 0) return pack_verify_main(argc - 1, argv + 1);
  }
  pack_options o;
  const int status = parse_pack_options(argc, argv, &o);
  if (status >= 0) return status;
  if (pack_write_image(o) != 0) return 1;
  // An image that should have been signed and is not is never left behind.
  if (o.sign_count > 0 && pack_sign_image(o.out, o.sign_keys, o.sign_count, o.sign_format) != 0) {
    unlink(o.out);
    return 1;
  }
  if (o.list) {
    // The listing reads through the tool's platform layer; the output path
    // is the operator's own and is used as given even under a sim root.
    plat_init();
    plat_set_literal_path(o.out);
    if (list_img_info(o.out) != 0) return 1;
  }
  return 0;
}
