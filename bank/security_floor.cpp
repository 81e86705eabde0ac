// The security floor and the pending security version in the boot
// environment, and the write-backs that raise the floor.
#include "bank/security_floor.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "fwenv/fwenv.h"

const char *const floor_var = "security_floor";
const char *const pending_var = "security_pending";

namespace {

// Plain decimal digits (1 to 10 of them) of a value that fits 32 bits.
bool parse_digits(const char *text, uint32_t *out) {
  uint64_t v = 0;
  size_t n = 0;
  for (; text[n] != '\0'; n++) {
    if (text[n] < '0' || text[n] > '9' || n == 10) return false;
    v = v * 10 + static_cast<uint64_t>(text[n] - '0');
  }
  if (n == 0 || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Whether the pending variable says something other than "nothing
// pending": present and not exactly "0".
bool pending_to_clear(void) {
  const char *text = hs_getenv(pending_var);
  return text != nullptr && strcmp(text, "0") != 0;
}

constexpr int MAX_NAMES = 6;

}  // namespace

bool security_floor_read(security_floor_state *s) {
  const char *floor = hs_getenv(floor_var);
  const char *pending = hs_getenv(pending_var);
  s->stored = floor != nullptr || pending != nullptr;
  s->floor = 0;
  s->floor_ok = floor == nullptr || parse_digits(floor, &s->floor);
  if (!s->floor_ok) s->floor = 0;
  s->pending = 0;
  if (pending != nullptr && !parse_digits(pending, &s->pending)) s->pending = 0;
  return s->stored;
}

bool security_floor_admits(uint32_t security_version, char *why, size_t size) {
  security_floor_state s;
  security_floor_read(&s);
  if (!s.floor_ok) {
    snprintf(why, size, "the camera's security floor (%s=%.32s) is not a number, every image is refused", floor_var,
             hs_getenv(floor_var));
    return false;
  }
  if (security_version >= s.floor) return true;
  snprintf(why, size, "security version %" PRIu32 " is below the camera's security floor %" PRIu32, security_version,
           s.floor);
  return false;
}

int security_floor_write_back(floor_event event, uint32_t image_version, const char *const names[],
                              const char *const values[], int n) {
  if (n < 1 || n > MAX_NAMES) return hs_setenv_many(names, values, n);
  const char *all_names[MAX_NAMES + 2];
  const char *all_values[MAX_NAMES + 2];
  for (int i = 0; i < n; i++) {
    all_names[i] = names[i];
    all_values[i] = values[i];
  }
  security_floor_state s;
  security_floor_read(&s);
  char floor_text[16], pending_text[16];
  bool new_floor = false, new_pending = false;
  uint32_t raise_to = 0;
  switch (event) {
    case FLOOR_SWITCH:
      new_floor = s.floor_ok && image_version > s.floor;
      raise_to = image_version;
      break;
    case FLOOR_SWITCH_TRIAL:
      // The new bank's version waits for its confirmation; a version that
      // would not raise the floor leaves nothing pending.
      if (s.floor_ok && image_version > s.floor) {
        snprintf(pending_text, sizeof pending_text, "%" PRIu32, image_version);
        new_pending = true;
      }
      break;
    case FLOOR_CONFIRM:
      new_floor = s.floor_ok && s.pending > s.floor;
      raise_to = s.pending;
      break;
    case FLOOR_FALLBACK: break;
  }
  // Whatever was pending before is settled by this write-back: confirmed,
  // fallen back from, or switched away from.
  if (!new_pending && pending_to_clear()) {
    snprintf(pending_text, sizeof pending_text, "0");
    new_pending = true;
  }
  if (new_floor) {
    snprintf(floor_text, sizeof floor_text, "%" PRIu32, raise_to);
    all_names[n] = floor_var;
    all_values[n++] = floor_text;
  }
  if (new_pending) {
    all_names[n] = pending_var;
    all_values[n++] = pending_text;
  }
  return hs_setenv_many(all_names, all_values, n);
}
