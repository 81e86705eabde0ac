// The writer's two sources: a range of the open image file and a copy in
// memory.
#include "upgrade/payload_source.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// The image read ahead: one erase block of the largest NAND on the camera
// (128 KiB), kept for the whole process.
constexpr size_t AHEAD_SIZE = 128 * 1024;
uint8_t *ahead_buf = nullptr;

ssize_t file_read(void *ctx, uint8_t *buf, size_t n, uint64_t pos) {
  file_range *r = static_cast<file_range *>(ctx);
  if (pos >= r->size) return 0;
  if (n > r->size - pos) n = (size_t)(r->size - pos);
  if (!ahead_buf) ahead_buf = static_cast<uint8_t *>(malloc(AHEAD_SIZE));
  if (!ahead_buf || n > AHEAD_SIZE) return plat_pread(r->fd, buf, n, (off_t)(r->offset + pos));
  if (pos < r->ahead_at || pos + n > r->ahead_at + r->ahead_len) {
    const uint64_t left = r->size - pos;
    const size_t want = left < AHEAD_SIZE ? (size_t)left : AHEAD_SIZE;
    const ssize_t got = plat_pread(r->fd, ahead_buf, want, (off_t)(r->offset + pos));
    if (got < 0) return got;
    r->ahead_at = pos;
    r->ahead_len = (size_t)got;
  }
  size_t have = (size_t)(r->ahead_at + r->ahead_len - pos);
  if (have > n) have = n;
  memcpy(buf, ahead_buf + (pos - r->ahead_at), have);
  return (ssize_t)have;
}

ssize_t memory_read(void *ctx, uint8_t *buf, size_t n, uint64_t pos) {
  const memory_range *m = static_cast<const memory_range *>(ctx);
  if (pos >= m->size) return 0;
  if (n > m->size - pos) n = (size_t)(m->size - pos);
  memcpy(buf, m->bytes + pos, n);
  return (ssize_t)n;
}

}  // namespace

payload_source file_range_source(file_range *r, int fd, uint64_t offset, uint64_t size) {
  *r = {fd, offset, size, 0, 0};
  return {file_read, r};
}

payload_source memory_source(memory_range *m, const uint8_t *bytes, size_t size) {
  *m = {bytes, size};
  return {memory_read, m};
}
