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

// ---- signed images ------------------------------------------------------------------

// A check of the extracted command's bytes before it is made executable,
// set when images must be signed: begin, then feed with the payload's bytes
// in order, then ok with the slot number.
struct image_payload_check {
  void (*begin)(void);
  void (*feed)(const void *data, size_t len);
  bool (*ok)(int slot);
};
// nullptr: no check (the default).
void image_set_payload_check(const image_payload_check *check);
const image_payload_check *image_payload_check_in_use(void);

// CRC-32 values of the payloads that an earlier pass over the same image
// has computed (the signature check reads every payload once): with them
// check_img_crc compares these instead of reading the payloads again.
// nullptr clears them.
void image_set_known_crcs(const uint32_t *crc, const bool *known);
