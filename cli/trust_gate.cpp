// The signature line of -l, printed only when the camera's key store holds
// an entry. (The signature gate of -a and -u is the install plan's:
// install/install_plan.h.)
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "cli/cli.h"
#include "platform/platform.h"
#include "trust/image_trust.h"
#include "trust/key_store.h"

namespace {

// The block of the image at path and whether it verifies against keys
// (its signature only: -l reads no payload).
void describe_block(int fd, const trust_keys &keys) {
  uint8_t bytes[UPFW_HEADER_SIZE];
  upfw_header header;
  sig_block b;
  sig_result r = sig_read_signed(fd, bytes, &header, &b);
  if (r != SIG_OK) {
    printf(sig_block_present(r) ? "Signature: damaged (%s)\n" : "Signature: none, the image is not signed\n",
           sig_result_text(r));
    return;
  }
  char id[SIG_KEY_ID_TEXT_SIZE];
  sig_key_id_text(b.signers[0].key_id, id);
  r = sig_check_signature(b, keys.keys, keys.count);
  printf("Signature: signed by key %s (%s)\n", id,
         r == SIG_OK ? "a stored key; payload digests are checked by -a and -u" : sig_result_text(r));
}

}  // namespace

void cli_print_signature(const char *image) {
  trust_keys keys;
  if (trust_load_keys(&keys) == 0) return;
  if (keys.refusal[0] != '\0') {
    printf("Signature: not checked, -a and -u refuse every image: %s\n", keys.refusal);
    return;
  }
  const int fd = plat_open(image, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return;
  describe_block(fd, keys);
  plat_close(fd);
}
