// CRC-32 of IEEE 802.3, reflected polynomial 0xEDB88320, slicing by 8.
//
// Eight tables of 256 words are built at compile time: table[0] is the
// classic byte-at-a-time table, table[k][b] is the CRC of byte b followed
// by k zero bytes. The main loop folds eight input bytes per step with
// eight independent look-ups; the tail of fewer than eight bytes goes byte
// by byte. The input words are assembled from single bytes, so any
// alignment is fine and the compiler still makes one load of them.
#include "common/crc32.h"

namespace {

struct crc_tables {
  uint32_t t[8][256];
};

constexpr crc_tables make_tables() {
  crc_tables tab{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    tab.t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++) {
    for (int k = 1; k < 8; k++) {
      uint32_t prev = tab.t[k - 1][i];
      tab.t[k][i] = (prev >> 8) ^ tab.t[0][prev & 0xFF];
    }
  }
  return tab;
}

constexpr crc_tables k_tab = make_tables();

static_assert(k_tab.t[0][1] == 0x77073096u, "first table entry of the IEEE polynomial");

inline uint32_t load_le32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint32_t crc32(uint32_t crc, const void *data, size_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  uint32_t c = ~crc;
  while (length >= 8) {
    uint32_t lo = load_le32(p) ^ c;
    uint32_t hi = load_le32(p + 4);
    c = k_tab.t[7][lo & 0xFF] ^ k_tab.t[6][(lo >> 8) & 0xFF] ^ k_tab.t[5][(lo >> 16) & 0xFF] ^
        k_tab.t[4][lo >> 24] ^ k_tab.t[3][hi & 0xFF] ^ k_tab.t[2][(hi >> 8) & 0xFF] ^
        k_tab.t[1][(hi >> 16) & 0xFF] ^ k_tab.t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length--) c = (c >> 8) ^ k_tab.t[0][(c ^ *p++) & 0xFF];
  return ~c;
}
