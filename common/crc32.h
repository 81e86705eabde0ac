// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), the checksum of
// image payloads, of the read-back check and of the boot environment.
#pragma once
#include <cstddef>
#include <cstdint>

// Chained form: start with crc = 0; the value is inverted on entry and on
// exit, so feeding a buffer in pieces gives the same result as one call.
// crc32(0, "123456789", 9) == 0xCBF43926.
uint32_t crc32(uint32_t crc, const void *data, size_t length);
