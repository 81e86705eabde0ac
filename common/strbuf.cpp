/*
 * Helpers that never write or read past a given buffer size.
 */
#include "common/strbuf.h"

#include <cstring>

size_t str_copy(char *dst, size_t size, const char *src) {
  size_t len = strlen(src);
  if (size == 0) return len;
  // One byte is kept for the terminator: "hello" into size 4 stores "hel" and returns 5, which
  // shows the cut.
  size_t n = len < size - 1 ? len : size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return len;
}

size_t str_len_bounded(const char *buf, size_t max) {
  const void *nul = memchr(buf, '\0', max);
  return nul ? static_cast<size_t>(static_cast<const char *>(nul) - buf) : max;
}
