// The update image: a 2048-byte header of seven slot records and an AI-type
// mask, followed by the payloads. Readers here list, verify and extract an
// image without touching flash.
#pragma once

#include <cstddef>
#include <cstdint>

// Slot numbers.
enum upfw_slot_index {
  UPFW_CMD = 0,   // update command, extracted to /dev/shm/update
  UPFW_BLD = 1,   // boot loader, 1 GiB DDR build
  UPFW_KER = 2,   // kernel
  UPFW_FS = 3,    // UBI root file system (its version/date = the firmware's)
  UPFW_TOOL = 4,  // auxiliary payload, listed and verified only
  UPFW_BLD2 = 5,  // boot loader, 512 MiB DDR build
  UPFW_AI = 6,    // contents of the "ai" partition
  UPFW_SLOT_COUNT = 7,
};

constexpr size_t UPFW_HEADER_SIZE = 2048;
constexpr size_t UPFW_SLOT_NAME_SIZE = 52;
constexpr size_t UPFW_CHUNK_SIZE = 1024;

// One slot record, 80 bytes on disk, numbers little endian; the fields
// below stand at their disk offsets, and image_decode_header fills them.
struct upfw_slot {
  uint32_t offset;   // file offset of the payload; 0 when none
  uint32_t size;     // payload length; 0 when none
  uint32_t version;  // version word
  uint32_t addr;     // carried, never acted upon
  uint32_t flag;     // carried, never acted upon
  uint32_t date;     // date word
  char name[UPFW_SLOT_NAME_SIZE];  // NUL-terminated when well formed
  uint32_t crc32;    // CRC-32 of the payload
};
static_assert(sizeof(upfw_slot) == 80, "slot record is 80 bytes");
static_assert(offsetof(upfw_slot, version) == 8 && offsetof(upfw_slot, addr) == 12 &&
                  offsetof(upfw_slot, flag) == 16 && offsetof(upfw_slot, date) == 20 &&
                  offsetof(upfw_slot, name) == 24 && offsetof(upfw_slot, crc32) == 76,
              "slot fields at their file offsets");

struct upfw_header {
  upfw_slot slots[UPFW_SLOT_COUNT];
  uint64_t ai_upfw_val;  // AI-type mask
  uint8_t reserved[1480];
};
static_assert(sizeof(upfw_header) == UPFW_HEADER_SIZE, "header is 2048 bytes");
static_assert(offsetof(upfw_header, ai_upfw_val) == 560, "AI-type mask at header offset 560");

// Built-in slot names in slot order; entry 0's extraction path.
extern const char *const slot_table[UPFW_SLOT_COUNT];
extern const char *const slot_cmd_path;  // "/dev/shm/update"

// A slot carries a payload when offset and size are both nonzero.
inline bool slot_has_payload(const upfw_slot &s) { return s.offset != 0 && s.size != 0; }
// A slot is named when the first byte of its name is not NUL.
inline bool slot_is_named(const upfw_slot &s) { return s.name[0] != '\0'; }

// Padding unit of a slot when images are packed: 131072 for boot loaders,
// 2048 otherwise.
uint32_t slot_pad_unit(int slot);

// ---- the header on disk -------------------------------------------------------------

// The header's fields from its 2048 bytes (numbers little endian), and back.
void image_decode_header(const uint8_t *bytes, upfw_header *out);
void image_encode_header(const upfw_header *h, uint8_t *bytes);

// Outcome of image_read_header.
enum image_header_read {
  IMAGE_HEADER_OK = 0,
  IMAGE_HEADER_SHORT = 1,   // fewer than 2048 bytes: errno is 0
  IMAGE_HEADER_ERROR = -1,  // the read failed: errno says why
};

// Reads the header at the current position of fd with one plat_read (a
// descriptor the platform layer does not know is read as a plain file) and
// decodes it. *out is only written when the whole header was read. Each
// caller words its own message for a failure.
image_header_read image_read_header(int fd, upfw_header *out);

// ---- operations (0 on success, -1 on failure) -----------------------------------

int image_get_header_info(const char *path, upfw_header *header);
int list_img_info(const char *path);
int check_img_crc(const char *path);
int copy_img_range(int image_fd, const char *out_path, uint32_t offset, uint32_t size);
// msg: the caller's 256-byte message buffer.
int analysis_img(const char *path, char *msg);

constexpr size_t UPFW_MSG_SIZE = 256;

// ---- the same from one earlier pass over the image --------------------------------

// What one pass over a payload found: read whole or not (err: the error
// number of the failed read, 0 when the file ended first), its CRC-32, and
// a copy of its bytes when the pass kept one (got: how many it holds).
struct image_payload_pass {
  bool read;
  int err;
  uint32_t crc;
  const uint8_t *copy;
  uint32_t got;
};
// check_img_crc's report of an image already read: the same slot blocks
// and failure texts, from the header and the pass over each slot (the
// image was opened, its header read). 0 or -1.
int image_report_crcs(const upfw_header &header, const image_payload_pass pass[UPFW_SLOT_COUNT]);
// analysis_img for an image already read: the command payload is written
// from the pass's copy (checked against its CRC-32 on the copy), never
// read from the file again. The same texts; 0 or -1 with msg set.
int analysis_img_from(const char *path, const upfw_header &header, const image_payload_pass pass[UPFW_SLOT_COUNT],
                      char *msg);
