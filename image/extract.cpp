// Extraction of the update command: a new file, complete and checked before
// it is made executable and put in place.
#include "image/extract.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "common/crc32.h"
#include "platform/platform.h"

namespace {

// Where the payload's bytes come from: the open image, or the copy of an
// earlier pass (bytes [0, got) of it; then its read error or the end).
struct payload_bytes {
  int fd;
  const image_payload_pass *pass;
  uint64_t offset;
};

// Up to want bytes at payload position pos, as a pread of the image gives
// them: the count, 0 at the end, -1 with errno on an error.
ssize_t read_at(const payload_bytes &b, unsigned char *buf, size_t want, uint64_t pos) {
  if (!b.pass) return plat_pread(b.fd, buf, want, static_cast<off_t>(b.offset + pos));
  if (pos >= b.pass->got) {
    if (b.pass->err == 0) return 0;
    errno = b.pass->err;
    return -1;
  }
  const size_t n = b.pass->got - pos < want ? static_cast<size_t>(b.pass->got - pos) : want;
  memcpy(buf, b.pass->copy + pos, n);
  return static_cast<ssize_t>(n);
}

// Why a copy failed; `err` is the error number of a failed call, 0 for a
// fault of the payload itself.
struct copy_fault {
  const char *what;
  int err;
};

// Copies size bytes at offset into out, with the CRC-32 and the payload
// check fed on the way. nullptr fault.what when the bytes are complete.
copy_fault copy_payload(const payload_bytes &b, int out, const upfw_slot &s, uint32_t *crc) {
  unsigned char chunk[UPFW_CHUNK_SIZE];
  uint64_t at = 0;
  for (uint32_t left = s.size; left > 0;) {
    const size_t want = left < UPFW_CHUNK_SIZE ? left : UPFW_CHUNK_SIZE;
    errno = 0;
    const ssize_t got = read_at(b, chunk, want, at);
    if (got < 0) return {"cannot read the image", errno};
    if (got == 0) return {"payload cut short by the end of the image", 0};
    if (plat_write(out, chunk, static_cast<size_t>(got)) != got) return {"cannot write the file", errno ? errno : EIO};
    *crc = crc32(*crc, chunk, static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
    left -= static_cast<uint32_t>(got);
  }
  return {nullptr, 0};
}

// Writes the new file at tmp and checks it; nullptr fault.what when it is
// complete, right and executable.
copy_fault write_checked(const payload_bytes &b, const upfw_slot &s, const char *tmp) {
  const int out = plat_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
  if (out < 0) return {"cannot create the file", errno};
  uint32_t crc = 0;
  copy_fault f = copy_payload(b, out, s, &crc);
  if (!f.what && crc != s.crc32) f = {"payload does not match its CRC-32", 0};
  if (!f.what && plat_fchmod(out, 0755) != 0) f = {"cannot make the file executable", errno};
  if (plat_close(out) != 0 && !f.what) f = {"cannot write the file", errno};
  return f;
}

}  // namespace

namespace {

int extract_from(const payload_bytes &b, const upfw_slot &s, const char *out_path, char *msg) {
  char tmp[PATH_MAX];
  snprintf(tmp, sizeof tmp, "%s.new", out_path);
  plat_unlink(tmp);  // a stale one of an interrupted run
  copy_fault f = write_checked(b, s, tmp);
  if (!f.what && plat_rename(tmp, out_path) != 0) f = {"cannot put the file in place", errno};
  if (!f.what) return 0;
  plat_unlink(tmp);
  plat_unlink(out_path);  // no older command is left to run either
  if (f.err != 0)
    snprintf(msg, UPFW_MSG_SIZE, "write %s faild: %s: %s\n", out_path, f.what, strerror(f.err));
  else
    snprintf(msg, UPFW_MSG_SIZE, "write %s faild: %s\n", out_path, f.what);
  fflush(stdout);
  fputs(msg, stderr);
  return -1;
}

}  // namespace

int extract_payload(int image_fd, const upfw_slot &s, const char *out_path, char *msg) {
  return extract_from({image_fd, nullptr, s.offset}, s, out_path, msg);
}

int extract_payload_copy(const image_payload_pass &pass, const upfw_slot &s, const char *out_path, char *msg) {
  return extract_from({-1, &pass, s.offset}, s, out_path, msg);
}
