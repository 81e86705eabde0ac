// Reading an update image without touching flash: the header read, the
// listing, the CRC-32 verification of every payload and the extraction of
// the update command to /dev/shm/update.
//
// Every operation opens the image itself, reads it with plain file reads
// through the platform layer and closes it before it returns. Payload bytes
// pass through one 1024-byte chunk buffer, so memory use does not depend on
// the payload size.
#include "image/upfw_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "common/crc32.h"
#include "common/fwwords.h"
#include "common/strbuf.h"
#include "image/extract.h"
#include "platform/platform.h"

const char *const slot_table[UPFW_SLOT_COUNT] = {"cmd", "bld", "ker", "fs", "tool", "bld2", "ai"};
const char *const slot_cmd_path = "/dev/shm/update";

uint32_t slot_pad_unit(int slot) {
  return (slot == UPFW_BLD || slot == UPFW_BLD2) ? 131072u : 2048u;
}

namespace {

// Console output goes to two streams; stdout is flushed before anything is
// written to stderr so that a slot's block stands before its failure
// message when both streams end up in the same log. The error number
// survives the report: the C library's perror may change it (on a
// write-only standard error, as when the camera's scripts log it to a
// file), and a failed copy of the update command is reported twice, the
// second time with the same cause.
void report(const char *text) {
  int err = errno;
  fflush(stdout);
  errno = err;
  perror(text);
  errno = err;
}

void write_err(const char *text) {
  fflush(stdout);
  fputs(text, stderr);
}

// Length of a slot name, never past the 52 bytes of its field: a name
// without NUL is shown and compared as its 52 bytes.
int name_len(const upfw_slot &s) {
  return static_cast<int>(str_len_bounded(s.name, UPFW_SLOT_NAME_SIZE));
}

bool name_is(const upfw_slot &s, const char *name) {
  size_t n = strlen(name);
  return str_len_bounded(s.name, UPFW_SLOT_NAME_SIZE) == n && memcmp(s.name, name, n) == 0;
}

void print_version(uint32_t v) {
  char text[VER_TEXT_SIZE];
  printf("version = %s\n", ver_format(v, text, sizeof text));
}

void print_date(uint32_t d) {
  char text[DATE_TEXT_SIZE];
  printf("date    = %s\n", date_format(d, text, sizeof text));
}

// Opens the image and reads its header. On success the image stays open in
// *fd_out; on failure everything is closed and the reason written.
int open_image(const char *path, upfw_header *header, int *fd_out) {
  if (!path) {
    write_err("Please input datafile\n");
    return -1;
  }
  int fd = plat_open(path, O_RDONLY);
  if (fd < 0) {
    report("open output imager");
    return -1;
  }
  struct stat st;
  if (plat_fstat(fd, &st) != 0) {
    report("fstat output imager");
    plat_close(fd);
    return -1;
  }
  if (st.st_size < static_cast<off_t>(UPFW_HEADER_SIZE)) {
    fflush(stdout);
    fprintf(stderr, "Bad size: \"%s\" is no valid image\n", path);
    plat_close(fd);
    return -1;
  }
  if (image_read_header(fd, header) != IMAGE_HEADER_OK) {
    report("read output imager");
    plat_close(fd);
    return -1;
  }
  *fd_out = fd;
  return 0;
}

int slot_crc(int fd, const upfw_slot &s, uint32_t *out);

// The verification's block of one slot, printed before its payload is read.
void print_verify_block(const upfw_slot &s) {
  printf("%.*s: \n", name_len(s), s.name);
  printf("offset  = 0x%08X\n", s.offset);
  printf("size    = 0x%08X (%d K)\n", s.size, static_cast<int>(s.size / 1024));
  printf("addr    = 0x%08X\n", s.addr);
  printf("flag    = 0x%08X\n", s.flag);
  print_date(s.date);
  printf("crc32   = 0x%08X\n", s.crc32);
  print_version(s.version);
}

// The payload's CRC-32 against the slot's, with the failure line.
bool crc_matches(const upfw_slot &s, uint32_t crc) {
  if (crc == s.crc32) return true;
  fflush(stdout);
  fprintf(stderr, "check_img_crc %.*s failed\n", name_len(s), s.name);
  return false;
}

// Closes fd without losing the error number of the failure being reported.
void close_keeping_errno(int fd) {
  int err = errno;
  plat_close(fd);
  errno = err;
}

// Reports the text already formatted into the caller's message buffer.
int analysis_report(const char *msg) {
  report(msg);
  return -1;
}

// Puts text and one more line end into the caller's message buffer
// (bounded) and reports it.
int analysis_fail(char *msg, const char *text) {
  int err = errno;
  snprintf(msg, UPFW_MSG_SIZE, "%s\n", text);
  errno = err;
  return analysis_report(msg);
}

}  // namespace

int image_get_header_info(const char *path, upfw_header *header) {
  int fd;
  if (open_image(path, header, &fd) != 0) return -1;
  plat_close(fd);
  return 0;
}

int list_img_info(const char *path) {
  if (!path) {
    write_err("Please input datafile\n");
    return -1;
  }
  upfw_header hdr;
  if (image_get_header_info(path, &hdr) != 0) return -1;
  printf("Image info: \n");
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    const upfw_slot &s = hdr.slots[i];
    if (!slot_is_named(s)) continue;
    printf("%.*s: \n", name_len(s), s.name);
    if (slot_has_payload(s)) {
      printf("offset  = 0x%08X\n", s.offset);
      printf("size    = %d K\n", static_cast<int>(s.size / 1024));
      printf("addr    = 0x%08X\n", s.addr);
      printf("flag    = 0x%08X\n", s.flag);
      print_date(s.date);
      printf("crc32   = 0x%08X\n", s.crc32);
    }
    print_version(s.version);
  }
  return 0;
}

int check_img_crc(const char *path) {
  upfw_header hdr;
  int fd;
  if (open_image(path, &hdr, &fd) != 0) return -1;
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    const upfw_slot &s = hdr.slots[i];
    if (!slot_is_named(s) || !slot_has_payload(s)) continue;
    print_verify_block(s);
    uint32_t crc = 0;
    if (slot_crc(fd, s, &crc) != 0 || !crc_matches(s, crc)) {
      plat_close(fd);
      return -1;
    }
  }
  plat_close(fd);
  return 0;
}

int image_report_crcs(const upfw_header &header, const image_payload_pass pass[UPFW_SLOT_COUNT]) {
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    const upfw_slot &s = header.slots[i];
    if (!slot_is_named(s) || !slot_has_payload(s)) continue;
    print_verify_block(s);
    if (!pass[i].read) {
      errno = pass[i].err;
      report("read output imager");
      return -1;
    }
    if (!crc_matches(s, pass[i].crc)) return -1;
  }
  return 0;
}

namespace {

// The CRC-32 of a payload read from the image; 0, or -1 after its report.
int slot_crc(int fd, const upfw_slot &s, uint32_t *out) {
  if (plat_lseek(fd, static_cast<off_t>(s.offset), SEEK_SET) < 0) {
    report("lseek output imager");
    return -1;
  }
  unsigned char chunk[UPFW_CHUNK_SIZE];
  uint32_t crc = 0;
  uint32_t done = 0;
  while (done < s.size) {
    uint32_t want = s.size - done < UPFW_CHUNK_SIZE ? s.size - done : UPFW_CHUNK_SIZE;
    errno = 0;  // the end of the file sets no error of its own
    if (plat_read(fd, chunk, want) != static_cast<ssize_t>(want)) {
      report("read output imager");
      return -1;
    }
    crc = crc32(crc, chunk, want);
    done += want;
  }
  *out = crc;
  return 0;
}

}  // namespace

int copy_img_range(int image_fd, const char *out_path, uint32_t offset, uint32_t size) {
  if (!out_path) {
    write_err("Please check outfile\n");
    return -1;
  }
  // Truncated on open: the output holds exactly the copied bytes, never the
  // tail of an older, longer file.
  int out = plat_open(out_path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    report("open output imager");
    return -1;
  }
  if (plat_lseek(image_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    report("lseek input imager");
    plat_close(out);
    return -1;
  }
  unsigned char chunk[UPFW_CHUNK_SIZE];
  uint32_t copied = 0;
  while (copied < size) {
    uint32_t want = size - copied < UPFW_CHUNK_SIZE ? size - copied : UPFW_CHUNK_SIZE;
    ssize_t got = plat_read(image_fd, chunk, want);
    if (got < 0) {
      report("read input imager");
      plat_close(out);
      return -1;
    }
    if (got == 0) break;  // the image ends early: keep what was there
    errno = 0;  // a short write (a full file system, a size limit) sets no error of its own
    if (plat_write(out, chunk, static_cast<size_t>(got)) != got) {
      report("write output imager");
      plat_close(out);
      return -1;
    }
    copied += static_cast<uint32_t>(got);
  }
  plat_close(out);
  return 0;
}

int analysis_img(const char *path, char *msg) {
  char own[UPFW_MSG_SIZE];
  if (!msg) msg = own;
  if (!path) return analysis_fail(msg, "analysis_img===Please input datafile\n");
  printf("==============name %s=\n", path);
  int fd = plat_open(path, O_RDONLY);
  if (fd < 0) return analysis_fail(msg, "analysis_img===open output imager\n");
  struct stat st;
  if (plat_fstat(fd, &st) != 0) {
    close_keeping_errno(fd);
    return analysis_fail(msg, "analysis_img===fstat output imager\n");
  }
  if (st.st_size < static_cast<off_t>(UPFW_HEADER_SIZE)) {
    close_keeping_errno(fd);
    snprintf(msg, UPFW_MSG_SIZE, "Bad size:%lu \"%s\" is no valid image\n",
             static_cast<unsigned long>(st.st_size), path);
    return analysis_report(msg);
  }
  upfw_header hdr;
  if (image_read_header(fd, &hdr) != IMAGE_HEADER_OK) {
    close_keeping_errno(fd);
    return analysis_fail(msg, "analysis_img===read output imager\n");
  }
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    const upfw_slot &s = hdr.slots[i];
    if (!slot_has_payload(s) || !name_is(s, slot_table[UPFW_CMD])) continue;
    printf("Create file: %s \n", slot_cmd_path);
    if (extract_payload(fd, s, slot_cmd_path, msg) != 0) {
      plat_close(fd);
      return -1;
    }
  }
  plat_close(fd);
  return 0;
}

int analysis_img_from(const char *path, const upfw_header &header, const image_payload_pass pass[UPFW_SLOT_COUNT],
                      char *msg) {
  printf("==============name %s=\n", path);
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    const upfw_slot &s = header.slots[i];
    if (!slot_has_payload(s) || !name_is(s, slot_table[UPFW_CMD])) continue;
    printf("Create file: %s \n", slot_cmd_path);
    if (extract_payload_copy(pass[i], s, slot_cmd_path, msg) != 0) return -1;
  }
  return 0;
}
