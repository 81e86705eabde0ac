// The security floor's lines in the camera's reports.
#include "cli/floor_report.h"

#include <cinttypes>
#include <cstdio>

#include "bank/security_floor.h"
#include "fwenv/fwenv.h"
#include "trust/key_store.h"

// The lines are shown when keys are stored or security_floor_read reports a stored value; the
// image version is kept only when keys are stored, and is 0 otherwise.
void floor_facts_read(floor_facts *f, bool keys_stored, bool image_known, uint32_t image) {
  security_floor_state s;
  const bool stored = security_floor_read(&s);
  f->shown = keys_stored || stored;
  f->floor_ok = s.floor_ok;
  f->floor = s.floor;
  f->pending = s.pending;
  f->image_known = keys_stored && image_known;
  f->image = f->image_known ? image : 0;
}

bool floor_text(const floor_facts &f, char *text, size_t size) {
  text[0] = '\0';
  if (!f.shown) return false;
  // An unreadable floor takes priority over pending; a pending value at or below the floor counts
  // as nothing pending, so floor 3 with pending 3 gives "3, nothing pending".
  if (!f.floor_ok)
    snprintf(text, size, "unreadable (%s=%.32s), every signed image is refused", floor_var, hs_getenv(floor_var));
  else if (f.pending > f.floor)
    snprintf(text, size, "%" PRIu32 ", %" PRIu32 " pending until the new bank is confirmed", f.floor, f.pending);
  else
    snprintf(text, size, "%" PRIu32 ", nothing pending", f.floor);
  return true;
}

void floor_show_line(const floor_facts &f, char *line, size_t size) {
  char text[160];
  line[0] = '\0';
  // When floor_text returns false the line stays empty, so fputs in cli_print_floor prints
  // nothing.
  if (floor_text(f, text, sizeof text)) snprintf(line, size, "Security floor: %s\n", text);
}

void cli_print_floor(void) {
  trust_keys keys;
  floor_facts f;
  // No image is known here, so only floor and pending are reported.
  floor_facts_read(&f, trust_load_keys(&keys) > 0);
  char line[192];
  floor_show_line(f, line, sizeof line);
  fputs(line, stdout);
}

void json_security_floor(json_out *j, const floor_facts &f, const char *refusal) {
  if (!f.shown) return;
  json_open_object(j, "security_floor");
  if (f.floor_ok)
    json_uint(j, "floor", f.floor);
  else
    json_string(j, "floor", nullptr);
  // Uses the same rule as floor_text: a pending value not above the floor is written as null.
  if (f.pending > f.floor)
    json_uint(j, "pending", f.pending);
  else
    json_string(j, "pending", nullptr);
  if (f.image_known)
    json_uint(j, "image_security_version", f.image);
  else
    json_string(j, "image_security_version", nullptr);
  if (f.image_known) json_string(j, "refusal", refusal);
  json_close(j);
}
