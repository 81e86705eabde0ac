// Little-endian words in byte buffers: the image header and the boot
// environment store their numbers least significant byte first, whatever
// the byte order of the machine that reads them.
#pragma once
#include <cstdint>

inline uint16_t le16_get(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t le32_get(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t le64_get(const uint8_t *p) {
  return static_cast<uint64_t>(le32_get(p)) | static_cast<uint64_t>(le32_get(p + 4)) << 32;
}

inline void le16_put(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void le32_put(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void le64_put(uint8_t *p, uint64_t v) {
  le32_put(p, static_cast<uint32_t>(v));
  le32_put(p + 4, static_cast<uint32_t>(v >> 32));
}
