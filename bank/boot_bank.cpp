// The camera's two boot banks: the running bank from the kernel command
// line, the bank a boot setting names, and the editor that points bootargs
// and bootcmd at a bank.
#include "bank/boot_bank.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "platform/platform.h"

const char default_bootargs[DEFAULT_BOOTARGS_SIZE] =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";

namespace {

const char *const FS_MARKER = "=fs";    // in bootargs: "ubi.mtd=fs1"
const char *const KER_MARKER = "ker";   // in bootcmd: "nand read ... ker1 ..."

// Finds the first `marker` in `text` (a field of `size` bytes) and checks
// that the digit after it may be written: it must not land on the field's
// last byte, which stays the terminator, and with `from` nonzero it must
// name bank `from` now. *digit is where the digit goes.
// With `bank_digit`, only a marker already followed by a bank digit (1 or
// 2) counts: the kernel partition in bootcmd ("ker1"), not the "ker" of a
// word such as "kernel" before it.
bank_mark find_bank_digit(char *text, size_t size, const char *marker, int from, char **digit,
                          bool bank_digit = false) {
  const size_t len = strlen(marker);
  char *at = strstr(text, marker);
  while (bank_digit && at != nullptr && at[len] != '1' && at[len] != '2') at = strstr(at + 1, marker);
  if (at == nullptr) return BANK_MARK_MISSING;
  const size_t pos = static_cast<size_t>(at - text) + len;
  if (from != 0 && ((from != 1 && from != 2) || text[pos] != '0' + from)) return BANK_MARK_OTHER_BANK;
  if (pos >= size - 1) return BANK_MARK_NO_ROOM;
  *digit = text + pos;
  return BANK_MARK_SET;
}

}  // namespace

void default_bootargs_for_bank(int n, char *buf, size_t size) {
  if (size == 0) return;
  str_copy(buf, size, default_bootargs);
  char *digit = nullptr;
  if (find_bank_digit(buf, size, FS_MARKER, 0, &digit) == BANK_MARK_SET) *digit = static_cast<char>('0' + n);
}

int get_current_fs(void) {
  int fd = plat_open("/proc/cmdline", O_RDWR);
  if (fd < 0) {
    perror("open /proc/cmdline");
    return -1;
  }
  char text[1025];
  memset(text, 0, sizeof(text));
  ssize_t got = plat_read(fd, text, sizeof(text) - 1);
  plat_close(fd);
  if (got < 0) return -1;
  return bank_of_cmdline(text);
}

int bank_of_cmdline(const char *text) {
  if (strstr(text, "ubi.mtd=fs1")) return 1;
  if (strstr(text, "ubi.mtd=fs2")) return 2;
  return -1;
}

int bank_named(const char *text, const char *marker) {
  const size_t len = strlen(marker);
  for (const char *p = strstr(text, marker); p != nullptr; p = strstr(p + 1, marker)) {
    const char c = p[len];
    if (c >= '0' && c <= '9') return c - '0';
  }
  return -1;
}

bank_edit boot_bank_edit(ptb *t, const bank_switch &sw) {
  const char digit = static_cast<char>('0' + sw.to);
  if (sw.default_bootargs && strstr(t->bootargs, FS_MARKER) == nullptr) {
    memset(t->bootargs, 0, sizeof(t->bootargs));
    memcpy(t->bootargs, default_bootargs, sizeof(default_bootargs));
  }
  bank_edit e;
  char *fs = nullptr, *ker = nullptr;
  e.fs = find_bank_digit(t->bootargs, sizeof(t->bootargs), FS_MARKER, sw.from, &fs);
  e.ker = find_bank_digit(t->bootcmd, sizeof(t->bootcmd), KER_MARKER, 0, &ker, true);
  if (e.fs != BANK_MARK_SET) {
    if (e.ker == BANK_MARK_SET) e.ker = BANK_MARK_LEFT;
    return e;
  }
  *fs = digit;
  if (e.ker == BANK_MARK_SET) *ker = digit;
  return e;
}

const char *const bank_incomplete_var = "upfw_incomplete";

bool bank_incomplete(int n) {
  const char *v = hs_getenv(bank_incomplete_var);
  return (n == 1 || n == 2) && v != nullptr && strchr(v, '0' + n) != nullptr;
}

namespace {

// The mark's text for the banks in `marked` (bit n for bank n).
const char *marks_text(unsigned marked, char *buf, size_t size) {
  if (marked == 0) return nullptr;
  snprintf(buf, size, "%s%s%s", marked & 2 ? "1" : "", marked == 6 ? " " : "", marked & 4 ? "2" : "");
  return buf;
}

unsigned marked_banks(void) { return (bank_incomplete(1) ? 2u : 0u) | (bank_incomplete(2) ? 4u : 0u); }

}  // namespace

int bank_mark_incomplete(int n) {
  if (n != 1 && n != 2) return -1;
  char buf[8];
  return hs_setenv(bank_incomplete_var, marks_text(marked_banks() | (1u << n), buf, sizeof buf));
}

bool bank_unmarked_value(int n, char *buf, size_t size, const char **value) {
  if (!bank_incomplete(n)) return false;
  *value = marks_text(marked_banks() & ~(1u << n), buf, size);
  return true;
}
