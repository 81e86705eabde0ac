// The partitions that the camera has once and that an update rewrites in
// place: the boot loader ("uboot"), which must hold a boot loader whole for
// the camera to start at all, and the AI partition ("ai").
#include <cstdio>
#include <cstring>

#include "common/fwtypes.h"
#include "tools/simcam/simcam_readback.h"

namespace simcam {

namespace {

// The first known payload of partition `part` that its device holds whole,
// or nullptr; *crc is the read-back CRC of that match.
const known_payload *find_held(const char *dev, const known_set *k, const char *part, uint32_t *crc) {
  for (int i = 0; i < k->count; i++) {
    const known_payload &p = k->rows[i];
    char why[160];
    uint32_t c = 0;
    // A device too short for one candidate may still hold another.
    if (strcmp(p.part, part) == 0 && read_back_crc(dev, p.size, &c, why, sizeof why) == 0 && c == p.crc) {
      *crc = c;
      return &p;
    }
  }
  return nullptr;
}

bool knows(const known_set *k, const char *part) {
  for (int i = 0; i < k->count; i++)
    if (strcmp(k->rows[i].part, part) == 0) return true;
  return false;
}

const known_payload *installed_row(const known_set *k, const char *part) {
  for (int i = 0; i < k->count; i++)
    if (k->rows[i].installed && strcmp(k->rows[i].part, part) == 0) return &k->rows[i];
  return nullptr;
}

}  // namespace

simcam_loader_state check_boot_loader(const known_set *k, char *line, size_t size) {
  if (!knows(k, "uboot")) {
    snprintf(line, size, "uboot: no known boot loader: not checked");
    return SIMCAM_LOADER_UNCHECKED;
  }
  char dev[32];
  if (find_mtd_dev("uboot", dev, sizeof dev) != 0) {
    snprintf(line, size, "uboot: /proc/mtd lists no uboot: the boot loader does not start");
    return SIMCAM_LOADER_NONE;
  }
  uint32_t crc = 0;
  const known_payload *held = find_held(dev, k, "uboot", &crc);
  if (held == nullptr) {
    snprintf(line, size, "uboot: holds no known boot loader whole: the boot loader does not start");
    return SIMCAM_LOADER_NONE;
  }
  // A boot loader built for the other memory size (its version's variant
  // byte) does not start this camera.
  const known_payload *mine = installed_row(k, "uboot");
  const bool fits = mine == nullptr || ver_variant(mine->ver) == ver_variant(held->ver);
  snprintf(line, size, "uboot: ver 0x%08x size %u, flash crc 0x%08x: matches %s%s", held->ver, held->size, crc,
           held->source, fits ? "" : ", built for another memory size: the boot loader does not start");
  if (!fits) return SIMCAM_LOADER_NONE;
  return held->installed ? SIMCAM_LOADER_OLD : SIMCAM_LOADER_NEW;
}

simcam_ai_state check_ai(const known_set *k, char *line, size_t size) {
  char dev[32], why[160] = "";
  if (find_mtd_dev("ai", dev, sizeof dev) != 0) {
    snprintf(line, size, "ai: unknown (/proc/mtd lists no ai)");
    return SIMCAM_AI_UNKNOWN;
  }
  uint32_t crc = 0;
  const known_payload *held = find_held(dev, k, "ai", &crc);
  if (held != nullptr) {
    snprintf(line, size, "ai: %s (ver 0x%08x size %u, flash crc 0x%08x: matches %s)", held->installed ? "old" : "new",
             held->ver, held->size, crc, held->source);
    return held->installed ? SIMCAM_AI_OLD : SIMCAM_AI_NEW;
  }
  const int erased = read_back_erased(dev, why, sizeof why);
  if (erased < 0) {
    snprintf(line, size, "ai: unknown (%s)", why);
    return SIMCAM_AI_UNKNOWN;
  }
  snprintf(line, size, "ai: %s", erased ? "erased" : "torn (neither erased nor a known payload)");
  return erased ? SIMCAM_AI_ERASED : SIMCAM_AI_TORN;
}

}  // namespace simcam
