// The image header's 2048 bytes: the one reader and writer of its layout.
// Seven 80-byte slot records, then the AI-type mask at offset 560, then
// reserved bytes; every number least significant byte first.
#include <cerrno>
#include <cstring>

#include "common/le.h"
#include "image/upfw_image.h"
#include "platform/platform.h"

namespace {

constexpr size_t SLOT_SIZE = 80;
constexpr size_t OFF_OFFSET = 0, OFF_SIZE = 4, OFF_VERSION = 8, OFF_ADDR = 12, OFF_FLAG = 16, OFF_DATE = 20,
                 OFF_NAME = 24, OFF_CRC = 76;
constexpr size_t OFF_AI_MASK = UPFW_SLOT_COUNT * SLOT_SIZE;
constexpr size_t OFF_RESERVED = OFF_AI_MASK + 8;
static_assert(OFF_AI_MASK == 560 && OFF_RESERVED + sizeof(upfw_header::reserved) == UPFW_HEADER_SIZE,
              "header layout");

}  // namespace

void image_decode_header(const uint8_t *bytes, upfw_header *out) {
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    const uint8_t *p = bytes + i * SLOT_SIZE;
    upfw_slot &s = out->slots[i];
    s.offset = le32_get(p + OFF_OFFSET);
    s.size = le32_get(p + OFF_SIZE);
    s.version = le32_get(p + OFF_VERSION);
    s.addr = le32_get(p + OFF_ADDR);
    s.flag = le32_get(p + OFF_FLAG);
    s.date = le32_get(p + OFF_DATE);
    memcpy(s.name, p + OFF_NAME, UPFW_SLOT_NAME_SIZE);
    s.crc32 = le32_get(p + OFF_CRC);
  }
  out->ai_upfw_val = le64_get(bytes + OFF_AI_MASK);
  memcpy(out->reserved, bytes + OFF_RESERVED, sizeof out->reserved);
}

void image_encode_header(const upfw_header *h, uint8_t *bytes) {
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    uint8_t *p = bytes + i * SLOT_SIZE;
    const upfw_slot &s = h->slots[i];
    le32_put(p + OFF_OFFSET, s.offset);
    le32_put(p + OFF_SIZE, s.size);
    le32_put(p + OFF_VERSION, s.version);
    le32_put(p + OFF_ADDR, s.addr);
    le32_put(p + OFF_FLAG, s.flag);
    le32_put(p + OFF_DATE, s.date);
    memcpy(p + OFF_NAME, s.name, UPFW_SLOT_NAME_SIZE);
    le32_put(p + OFF_CRC, s.crc32);
  }
  le64_put(bytes + OFF_AI_MASK, h->ai_upfw_val);
  memcpy(bytes + OFF_RESERVED, h->reserved, sizeof h->reserved);
}

image_header_read image_read_header(int fd, upfw_header *out) {
  uint8_t bytes[UPFW_HEADER_SIZE];
  errno = 0;  // a short read sets no error of its own: the report says "Success", not an older error
  const ssize_t n = plat_read(fd, bytes, sizeof bytes);
  if (n < 0) return IMAGE_HEADER_ERROR;
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    errno = 0;
    return IMAGE_HEADER_SHORT;
  }
  image_decode_header(bytes, out);
  return IMAGE_HEADER_OK;
}
