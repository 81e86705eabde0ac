// Rollback protection in the front end: the floor's lines in -l, --show,
// --check and their JSON (the refusal itself is the install plan's
// signature gate, install/install_plan.h). Nothing here prints unless the
// key store holds a key or the camera stores a floor or pending value, so
// the output of every other camera stays as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/json_out.h"

// What the floor lines show.
struct floor_facts {
  bool shown;           // keys stored or a variable present: print the lines
  bool floor_ok;        // the stored floor is readable
  uint32_t floor;
  uint32_t pending;     // 0: nothing pending
  bool image_known;     // a verified image: its security version is below
  uint32_t image;
};
// From the loaded environment; `image` is the verified image's security
// version when `image_known` (--check with keys and a good signature).
void floor_facts_read(floor_facts *f, bool keys_stored, bool image_known = false, uint32_t image = 0);

// The floor and what is pending, "F, nothing pending", "F, P pending until
// the new bank is confirmed" or "unreadable (...), every signed image is
// refused", in text[size]; false (and an empty text) when !f.shown.
bool floor_text(const floor_facts &f, char *text, size_t size);
// --show's line: "Security floor: " and floor_text; empty when !f.shown.
void floor_show_line(const floor_facts &f, char *line, size_t size);
// --show: floor_show_line on standard output, keys loaded from the store.
void cli_print_floor(void);
// The object "security_floor": "floor" (null when unreadable), "pending"
// (null when nothing is pending), "image_security_version" (null without a
// verified image) and, with one, "refusal": why the floor refuses it (null
// when it does not). Nothing when !f.shown.
void json_security_floor(json_out *j, const floor_facts &f, const char *refusal = nullptr);
