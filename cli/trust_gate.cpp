// The signature gate of -a and -u and the signature line of -l. Both act
// only when the camera's key store holds an entry: without one every image
// is taken as before and its signature block, if any, is ignored.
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
  sig_key_id_text(b.key_id, id);
  r = sig_check_signature(b, keys.keys, keys.count);
  printf("Signature: signed by key %s (%s)\n", id,
         r == SIG_OK ? "a stored key; payload digests are checked by -a and -u" : sig_result_text(r));
}

}  // namespace

int cli_trust_gate(const char *image, char *msg) {
  trust_keys keys;
  if (trust_load_keys(&keys) == 0) return 0;
  char why[TRUST_REFUSAL_SIZE];
  if (keys.refusal[0] != '\0') {  // a store that refuses every image: the image is not read
    snprintf(why, sizeof why, "%s", keys.refusal);
  } else {
    const trust_verdict v = trust_check_image(image, keys);
    if (v.result == SIG_OK) {
      uint32_t crc[UPFW_SLOT_COUNT];
      bool known[UPFW_SLOT_COUNT];
      trust_known_crcs(crc, known);
      image_set_known_crcs(crc, known);
      image_set_payload_check(&trust_payload_check);
      return 0;
    }
    trust_verdict_text(v, why, sizeof why);
  }
  snprintf(msg, UPFW_MSG_SIZE, "Image %s refused: %s\n", image, why);
  return UPFW_RESULT_NOT_SIGNED;
}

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
