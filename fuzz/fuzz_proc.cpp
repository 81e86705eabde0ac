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
// here read the text unchanged until the retry limit ends them).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bank/boot_bank.h"
#include "bank/part_table.h"
#include "fuzz/parsers_support.h"
#include "upgrade/sysprep.h"

namespace {

void check_cmdline(const fz::sim_root &cam, const char *text, size_t len) {
  cam.put("/proc/cmdline", text, len);
  const int bank = get_current_fs();
  if (bank != 1 && bank != 2 && bank != -1) abort();
  // The reader takes the first 1024 bytes; the text form agrees with it.
  char first[1025] = {};
  memcpy(first, text, len < 1024 ? len : 1024);
  if (bank_of_cmdline(first) != bank) abort();
}

void check_mtd(const char *text, size_t len) {
  const fz::words text_lines(reinterpret_cast<const uint8_t *>(text), len, '\n');
  for (int i = 0; i < PART_COUNT; i++) {
    // grep's output: the lines that hold the name.
    std::string lines;
    for (size_t l = 0; l < text_lines.count(); l++) {
      if (strstr(text_lines[l], part_names[i]) == nullptr) continue;
      lines.append(text_lines[l], text_lines.len(l));
      lines += '\n';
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

void check_mounts(const char *text, size_t len) {
  int count = 0;
  for (int passes = 0;; passes++) {
    if (passes > 16) abort();  // the retry limit ends the loop
    if (len == 0) return;
    FILE *table = fmemopen(const_cast<char *>(text), len, "r");
    if (table == nullptr) abort();
    const int pass = umount_ai_pass(table, &count);
    fclose(table);
    if (pass < 0 && count != 16) abort();
    if (pass <= 0) return;
  }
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
