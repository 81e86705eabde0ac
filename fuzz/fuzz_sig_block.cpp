// Fuzz target: arbitrary bytes as the end of a signed image. The first
// 2048 bytes (zero-filled when shorter) are the header that the block must
// match; the whole input is the file whose tail the parser reads. A block
// that parses is encoded again and must give back the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/upfw_image.h"
#include "trust/sig_block.h"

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
  return 0;
}
