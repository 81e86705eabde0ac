// Digests of what the writer installs, against the signature block of the
// image checked before the run.
#include "upgrade/payload_digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "platform/platform.h"
#include "trust/image_trust.h"
#include "upgrade/nand_writer.h"
#include "upgrade/result_codes.h"

namespace {

// Names the slot through slot_table and gives the code that callers report for bytes that differ
// from the signed digest.
int digest_mismatch(int slot) {
  fprintf(stderr, "Payload %s changed since the signature check: not the signed bytes!\n", slot_table[slot]);
  return NAND_DIGEST_MISMATCH;
}

// Reads the whole payload into a new buffer; nullptr after a message.
uint8_t *read_payload(const char *image_path, const upfw_target &t) {
  // At least one byte is allocated, so a zero-size payload does not look like a failed malloc.
  uint8_t *buf = static_cast<uint8_t *>(malloc(t.size ? t.size : 1));
  const int fd = plat_open(image_path, O_RDONLY | O_NONBLOCK);
  // The read succeeds only if the buffer, the descriptor and the read of t.size bytes at t.offset
  // all succeed; the descriptor is closed in every case.
  const bool read = buf && fd >= 0 && sig_read_at(fd, buf, t.size, t.offset);
  if (fd >= 0) plat_close(fd);
  if (read) return buf;
  fprintf(stderr, "File I/O error on input file.\n");
  free(buf);
  return nullptr;
}

int write_boot_loader(const char *image_path, int slot, upfw_target *t, const nand_progress *progress) {
  uint8_t *payload = read_payload(image_path, *t);
  if (!payload) return NAND_IMAGE_READ_FAILED;
  // The whole payload is hashed before any of it is flashed, and the same buffer is written only
  // if it matches the signed digest.
  trust_slot_begin();
  trust_slot_feed(payload, t->size);
  int r = trust_slot_end(slot) == SIG_OK ? nand_flash_write_memory(payload, t, progress) : digest_mismatch(slot);
  free(payload);
  return r;
}

}  // namespace

bool signed_header_unchanged(const upfw_header &header) {
  if (!trust_active()) return true;
  uint8_t bytes[UPFW_HEADER_SIZE];
  // The header is re-encoded to bytes so it can be compared byte for byte with the signed header.
  image_encode_header(&header, bytes);
  if (trust_check_header(bytes) == SIG_OK) return true;
  fprintf(stderr, "Image header changed since the signature check!\n");
  return false;
}

int write_signed_payload(const char *image_path, int slot, upfw_target *t, const nand_progress *progress) {
  if (!trust_active()) return nand_flash_write_file(image_path, t, progress);
  if (slot == UPFW_BLD || slot == UPFW_BLD2) return write_boot_loader(image_path, slot, t, progress);
  // The digest is started before the write so that the writer's reads feed it; a failed write
  // returns its own code without the digest being checked.
  trust_slot_begin();
  const int r = nand_flash_write_file(image_path, t, progress);
  if (r != NAND_OK) return r;
  return trust_slot_end(slot) == SIG_OK ? NAND_OK : digest_mismatch(slot);
}
