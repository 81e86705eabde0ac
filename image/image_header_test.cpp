// The header's one reader and writer: field positions and byte order on
// disk, and the three outcomes of a read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "image/image_test_support.h"
#include "image/upfw_image.h"

namespace {

void put32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A header laid out byte by byte: slot 2 (the kernel) filled in, a slot
// name without NUL in slot 6, the mask with its top bit set, reserved
// bytes not zero.
std::string laid_out_header() {
  std::string b(UPFW_HEADER_SIZE, '\0');
  const size_t ker = 2 * 80;
  put32(b, ker + 0, 0x00000800);
  put32(b, ker + 4, 0x00049800);
  put32(b, ker + 8, 0x2d070051);
  put32(b, ker + 12, 0x42000000);
  put32(b, ker + 16, 0x00000001);
  put32(b, ker + 20, 0x07e90601);
  memcpy(&b[ker + 24], "ker", 3);
  put32(b, ker + 76, 0xf910c6e8);
  memset(&b[6 * 80 + 24], 'a', UPFW_SLOT_NAME_SIZE);
  put32(b, 560, 0x00000010);
  put32(b, 564, 0x80000000);
  b[568] = 0x11;
  b[UPFW_HEADER_SIZE - 1] = 0x7F;
  return b;
}

TEST(ImageHeader, FieldsAtTheirBytesAndBackUnchanged) {
  const std::string bytes = laid_out_header();
  upfw_header h;
  memset(&h, 0xAB, sizeof h);
  image_decode_header(reinterpret_cast<const uint8_t *>(bytes.data()), &h);
  const upfw_slot &k = h.slots[UPFW_KER];
  EXPECT_EQ(k.offset, 0x800u);
  EXPECT_EQ(k.size, 0x49800u);
  EXPECT_EQ(k.version, 0x2d070051u);
  EXPECT_EQ(k.addr, 0x42000000u);
  EXPECT_EQ(k.flag, 1u);
  EXPECT_EQ(k.date, 0x07e90601u);
  EXPECT_STREQ(k.name, "ker");
  EXPECT_EQ(k.crc32, 0xf910c6e8u);
  EXPECT_EQ(h.slots[UPFW_CMD].offset, 0u);  // every field decoded, none left as it was
  EXPECT_EQ(std::string(h.slots[UPFW_AI].name, UPFW_SLOT_NAME_SIZE), std::string(UPFW_SLOT_NAME_SIZE, 'a'));
  EXPECT_EQ(h.slots[UPFW_AI].crc32, 0u);
  EXPECT_EQ(h.ai_upfw_val, 0x8000000000000010ull);
  EXPECT_EQ(h.reserved[0], 0x11);
  EXPECT_EQ(h.reserved[sizeof h.reserved - 1], 0x7F);

  uint8_t back[UPFW_HEADER_SIZE];
  memset(back, 0xCD, sizeof back);
  image_encode_header(&h, back);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(back), sizeof back), bytes);
}

TEST_F(ImageTest, HeaderReadOutcomes) {
  const std::string bytes = laid_out_header();
  write_file(img, std::string(100, 'x') + bytes);
  int fd = open(img.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  upfw_header h;
  ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);  // read where the descriptor stands
  ASSERT_EQ(image_read_header(fd, &h), IMAGE_HEADER_OK);
  EXPECT_EQ(h.slots[UPFW_KER].crc32, 0xf910c6e8u);

  // Only 100 bytes left: short, with no error left over from before, and
  // the caller's header untouched.
  ASSERT_EQ(lseek(fd, UPFW_HEADER_SIZE, SEEK_SET), static_cast<off_t>(UPFW_HEADER_SIZE));
  memset(&h, 0x5A, sizeof h);
  errno = ENOSPC;
  EXPECT_EQ(image_read_header(fd, &h), IMAGE_HEADER_SHORT);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(h.slots[0].offset, 0x5A5A5A5Au);
  close(fd);

  // A descriptor that cannot be read: the read's own error.
  fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(image_read_header(fd, &h), IMAGE_HEADER_ERROR);
  EXPECT_EQ(errno, EISDIR);
  close(fd);
}

}  // namespace
