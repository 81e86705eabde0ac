// The signature line of -l, printed only when the camera's key store holds
// an entry. (The signature gate of -a and -u is the install plan's:
// install/install_plan.h.)
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "bank/security_floor.h"
#include "cli/cli.h"
#include "platform/platform.h"
#include "trust/image_trust.h"
#include "trust/key_store.h"

namespace {

// What one signature of the block is to the camera.
const char *signer_text(sig_result r, const sig_signer_check &c) {
  if (r == SIG_CRYPTO || r == SIG_COUNT_LENGTH) return sig_result_text(r);
  if (c.key < 0) return sig_result_text(SIG_UNKNOWN_KEY);
  return c.good ? "a stored key; payload digests are checked by -a and -u" : sig_result_text(SIG_BAD_SIGNATURE);
}

// The block of the image at path and whether it verifies against keys
// (its signatures only: -l reads no payload). A block of format 2 first
// tells its security version and the camera's floor, then one line per
// signature.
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
  sig_signer_check found[SIG_MAX_SIGNERS] = {};
  r = sig_check_signers(b, keys.keys, keys.count, found);
  if (b.version != SIG_VERSION) {
    security_floor_state s;
    security_floor_read(&s);
    printf("Signature: security version %u (the camera's security floor is ", static_cast<unsigned>(b.security_version));
    printf(s.floor_ok ? "%u)\n" : "unreadable)\n", static_cast<unsigned>(s.floor));
  }
  for (uint32_t i = 0; i < b.signer_count; i++) {
    char id[SIG_KEY_ID_TEXT_SIZE];
    sig_key_id_text(b.signers[i].key_id, id);
    printf("Signature: signed by key %s (%s)\n", id, signer_text(r, found[i]));
  }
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
