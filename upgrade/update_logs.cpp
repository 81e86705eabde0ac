// The two update logs under /mnt/nand: the fixed 512-byte result log and
// the progress log of text lines.
#include "upgrade/update_logs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "common/strbuf.h"
#include "platform/platform.h"

const char *const upfw_result_log_path = "/mnt/nand/upfw.log";
const char *const upfw_prog_log_path = "/mnt/nand/upfw_prog.log";

namespace {
constexpr size_t result_record_size = 256;
// Where the next progress text goes; back to 0 whenever the log is created.
unsigned long prog_log_offset = 0;
}  // namespace

int upfw_log_result(int code, const char *text) {
  if (!text) text = "";
  char record[result_record_size];
  memset(record, 0, sizeof(record));
  int fd = upfw_open_own(upfw_result_log_path, O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) {
    perror("open /mnt/nand/upfw.log");
    return -1;
  }
  snprintf(record, sizeof(record), "%d\n", code);
  if (plat_write(fd, record, sizeof(record)) <= 0) {
    perror("write /mnt/nand/upfw.log");
    plat_close(fd);
    return -1;
  }
  fputs(text, stderr);
  // The text record is formed in the same buffer: beyond the text's NUL the
  // first record's characters may remain, as readers of this file expect.
  snprintf(record, sizeof(record), "%s", text);
  ssize_t written = plat_write(fd, record, sizeof(record));
  if (written < 0) {
    perror("write upfw.log");
    plat_close(fd);
    return -1;
  }
  plat_close(fd);
  return (int)written;
}

int upfw_prog_log(const char *text) {
  if (!text) return -1;
  int fd = upfw_open_own(upfw_prog_log_path, O_RDWR);
  if (fd < 0) {
    prog_log_offset = 0;
    fd = upfw_open_own(upfw_prog_log_path, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) return -1;
  }
  size_t length = strlen(text);
  ssize_t written = plat_pwrite(fd, text, length, (off_t)prog_log_offset);
  plat_close(fd);
  if (written != (ssize_t)length) return -1;
  prog_log_offset += length;
  return 0;
}

int upfw_open_own(const char *path, int flags) {
  int fd = plat_open(path, flags | O_NOFOLLOW, 0666);
  if (fd >= 0 || errno != ELOOP) return fd;
  fprintf(stderr, "%s is a symbolic link: replaced by a file of its own\n", path);
  if (plat_unlink(path) != 0) return -1;
  return plat_open(path, flags | O_NOFOLLOW, 0666);
}

void upfw_prog_log_part(const char *part, const char *what) {
  char line[96];
  snprintf(line, sizeof(line), "%.*s:%s\n", (int)str_len_bounded(part, 32), part, what);
  upfw_prog_log(line);
}
