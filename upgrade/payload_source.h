// Where the NAND writer takes a payload's bytes from, and who sees the
// bytes it writes. A source is a read function and its context: a range of
// an open image file, or a copy in memory; an update that arrives as a
// stream plugs in here as one more read function. An observer (the
// SHA-256 of a signed payload) is fed every payload byte the writer puts
// on flash, in order, the 0xFF fill of a short last page excluded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct payload_source {
  // Up to n bytes at payload position pos into buf: the count (fewer only
  // at the source's end), 0 at its end, -1 on an error (errno says why).
  // The writer asks for the payload's bytes in order, a page at a time.
  ssize_t (*read)(void *ctx, uint8_t *buf, size_t n, uint64_t pos);
  void *ctx;
};

struct payload_observer {
  void (*feed)(void *ctx, const uint8_t *data, size_t len);
  void *ctx;
};

// A range of an open image file: the payload at `offset`, read ahead one
// erase block at a time through a buffer kept for the whole process.
struct file_range {
  int fd;
  uint64_t offset;
  uint64_t size;
  // read-ahead window: payload bytes [ahead_at, ahead_at + ahead_len)
  uint64_t ahead_at;
  size_t ahead_len;
};
// The source over r (r lives as long as the source is used).
payload_source file_range_source(file_range *r, int fd, uint64_t offset, uint64_t size);

// A payload held in memory.
struct memory_range {
  const uint8_t *bytes;
  size_t size;
};
payload_source memory_source(memory_range *m, const uint8_t *bytes, size_t size);
