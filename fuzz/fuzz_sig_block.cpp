// Fuzz target: arbitrary bytes as the end of a signed image. The first
// 2048 bytes (zero-filled when shorter) are the header that the block must
// match; the whole input is the file whose tail the parser reads. A block
// that parses, of either format, is encoded again and must give back the
// same bytes, and must hold what its format allows: format 1 one signature
// and security version 0, format 2 one to four signatures by different
// keys. The signature check then runs against a key that signed none of
// them (and against none): it must find no trusted signature.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/upfw_image.h"
#include "trust/sig_block.h"
#include "trust/sig_verify.h"

namespace {

void check_fields(const sig_block &b, size_t length) {
  if (sig_block_size(b) != length || sig_signed_size(b) >= length) abort();
  if (b.version == SIG_VERSION) {
    if (b.signer_count != 1 || b.security_version != 0) abort();
    return;
  }
  if (b.version != SIG_VERSION_2 || b.signer_count < 1 || b.signer_count > SIG_MAX_SIGNERS) abort();
  for (uint32_t i = 0; i < b.signer_count; i++)
    for (uint32_t j = 0; j < i; j++)
      if (memcmp(b.signers[i].key_id, b.signers[j].key_id, SIG_KEY_ID_SIZE) == 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t head[UPFW_HEADER_SIZE] = {};
  memcpy(head, data, size < sizeof head ? size : sizeof head);
  upfw_header header;
  image_decode_header(head, &header);
  const size_t tail_len = size < SIG_MAX_SIZE ? size : SIG_MAX_SIZE;
  const uint8_t *tail = data + size - tail_len;
  sig_block b;
  if (sig_parse(tail, tail_len, size, header, &b) != SIG_OK) return 0;
  uint8_t again[SIG_MAX_SIZE];
  const size_t n = sig_encode(b, again, sizeof again);
  if (n == 0 || n > tail_len || memcmp(again, tail + tail_len - n, n) != 0) abort();
  check_fields(b, n);
  // An all-zero key id never comes from a real key by chance; when a block
  // names it, the signature check must refuse the garbage signature.
  sig_public_key key;
  memset(&key, 0, sizeof key);
  sig_signer_check found[SIG_MAX_SIGNERS];
  const sig_result none = sig_check_signers(b, nullptr, 0, found);
  if (none != SIG_UNKNOWN_KEY && none != SIG_CRYPTO) abort();
  const sig_result r = sig_check_signers(b, &key, 1, found);
  if (r == SIG_OK) abort();
  return 0;
}
