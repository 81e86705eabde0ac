// The camera's security floor: the lowest security version a signed image
// must carry to be installed (rollback protection). It only rises, and only
// when a bank holding an image of a higher security version is confirmed:
// at the bank switch when boot counting is off, at the confirmation of the
// bank on trial (update --mark-good) when it is on. Until then the higher
// value waits as the pending value.
//
// Both are environment variables of plain decimal digits, written in the
// same write-back as the switch or the confirmation, so a power cut leaves
// either the old or the new value. A camera with neither variable has floor
// 0 and nothing pending; an update that does not raise them writes neither,
// so the environment of such a camera stays as it always was.
#pragma once

#include <cstddef>
#include <cstdint>

extern const char *const floor_var;    // "security_floor"
extern const char *const pending_var;  // "security_pending"

struct security_floor_state {
  bool stored;        // either variable is in the environment
  bool floor_ok;      // the floor is absent or plain decimal digits in 32 bits
  uint32_t floor;     // 0 when absent (or unreadable)
  uint32_t pending;   // 0: nothing pending (also when absent or unreadable)
};

// Reads both variables from the loaded environment; returns s->stored.
bool security_floor_read(security_floor_state *s);

// Whether an image of `security_version` may be installed: the floor is
// readable and not above it. Otherwise false with the reason in why[size]
// (one line, no line end).
bool security_floor_admits(uint32_t security_version, char *why, size_t size);

// The write-backs that carry the floor's variables.
enum floor_event {
  FLOOR_SWITCH,        // bank switch, boot counting off: the floor rises to the image's version
  FLOOR_SWITCH_TRIAL,  // bank switch arming a trial: the image's version becomes the pending one
  FLOOR_CONFIRM,       // the bank on trial confirmed: the pending version becomes the floor
  FLOOR_FALLBACK,      // the return to the old bank recorded: nothing is pending any more
};

// hs_setenv_many(names, values, n) with the floor's variables that `event`
// changes added to the same write-back (none when nothing changes). n is at
// most 6. `image_version`: at a switch, the security version of the
// verified image in the bank switched to (the install plan's); 0 for a
// switch that installs nothing (update -S) or without keys, which raises
// nothing. The write-back's result: 0 or -1.
int security_floor_write_back(floor_event event, uint32_t image_version, const char *const names[],
                              const char *const values[], int n);
