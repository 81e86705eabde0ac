// Fuzz target for the kernel's texts that the tool reads: /proc/cmdline,
// /proc/mtd and /proc/mounts, on a small sim camera.
//
// Input: three texts separated by NUL bytes. The first is /proc/cmdline,
// read by get_current_fs as on the camera (a file of the sim). The second
// is /proc/mtd: get_mtd_info reads it through "cat | grep NAME" for each
// partition, so here each partition gets the grep's lines, in pieces of at
// most 1023 bytes as fgets gives them, through mtd_line_device. The third
// is /proc/mounts, taken pass after pass as umount_ai_parts does (the
// sim's unmount takes its lines out of the camera's file, so the passes
// here read the text unchanged until the retry limit ends them; the target
// runs the first pass and the last, see check_mounts). The camera file is
// written only when the input's text differs from the one before.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bank/boot_bank.h"
#include "bank/part_table.h"
#include "fuzz/parsers_support.h"
#include "upgrade/sysprep.h"

namespace {

void check_cmdline(fz::sim_root &cam, const char *text, size_t len) {
  cam.keep("/proc/cmdline", text, len);
  const int bank = get_current_fs();
  if (bank != 1 && bank != 2 && bank != -1) abort();
  // The reader takes the first 1024 bytes; the text form agrees with it.
  char first[1025] = {};
  memcpy(first, text, len < 1024 ? len : 1024);
  if (bank_of_cmdline(first) != bank) abort();
}

void check_mtd(const char *text, size_t len) {
  std::string lines;
  for (int i = 0; i < PART_COUNT; i++) {
    // grep's output: the lines that hold the name.
    const size_t name_len = strlen(part_names[i]);
    lines.clear();
    for (size_t at = 0; at <= len;) {
      const char *end = static_cast<const char *>(memchr(text + at, '\n', len - at));
      const size_t line_len = end ? static_cast<size_t>(end - (text + at)) : len - at;
      if (memmem(text + at, line_len, part_names[i], name_len) != nullptr) {
        lines.append(text + at, line_len);
        lines += '\n';
      }
      at += line_len + 1;
    }
    if (lines.empty()) continue;  // grep gives nothing: the partition keeps "/dev/"
    FILE *grep = fmemopen(&lines[0], lines.size(), "r");
    if (grep == nullptr) abort();
    char line[1024], mtd[32] = "";
    bool found = false;
    while (fgets(line, sizeof line, grep)) {
      if (!found) found = mtd_line_device(line, part_names[i], mtd, sizeof mtd);
    }
    fclose(grep);
    if (strnlen(mtd, sizeof mtd) >= sizeof mtd || strpbrk(mtd, ":\n") != nullptr) abort();
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%.26s", mtd);
  }
}

int mounts_pass(const char *text, size_t len, int *count) {
  FILE *table = fmemopen(const_cast<char *>(text), len, "r");
  if (table == nullptr) abort();
  const int pass = umount_ai_pass(table, count);
  fclose(table);
  return pass;
}

// umount_ai_parts reads the table pass after pass. The text here does not
// change between passes, so every pass after the first finds the same
// lines of the AI partitions again and only the count grows, by that many
// lines a pass, until the retry limit ends the loop: the target runs the
// first pass, and then the last one from the count the passes between
// would have reached.
void check_mounts(const char *text, size_t len) {
  if (len == 0) return;
  int count = 0;
  const int first = mounts_pass(text, len, &count);
  if (first < 0 && count != 16) abort();
  if (first <= 0) return;
  const int per_pass = count;  // at most 15, or the first pass had ended it
  count = per_pass * (15 / per_pass);
  if (mounts_pass(text, len, &count) >= 0 || count != 16) abort();  // the retry limit ends the loop
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fz::quiet out;
  static fz::sim_root cam;
  if (!cam.ready) abort();
  const fz::words texts(data, size);
  const auto text = [&texts](size_t i) { return i < texts.count() ? texts[i] : ""; };
  const auto len = [&texts](size_t i) { return i < texts.count() ? texts.len(i) : 0; };
  out.begin();
  check_cmdline(cam, text(0), len(0));
  check_mtd(text(1), len(1));
  check_mounts(text(2), len(2));
  out.end();
  return 0;
}
