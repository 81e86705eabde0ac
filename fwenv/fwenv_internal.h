// Helpers shared by the parts of the environment store (not for callers
// outside fwenv/).
#pragma once

#include <cstdint>

#include "fwenv/fwenv.h"

uint32_t env_get_le32(const uint8_t *p);
void env_put_le32(uint8_t *p, uint32_t v);

// The copy to use when both are intact, by the flag scheme; -1 (with the
// message) for a scheme without a choice rule.
int env_choose_copy(env_flag_scheme scheme, uint8_t flag0, uint8_t flag1);

// Writes the store's image to both copies: the other copy first, the
// current copy last. 0 when the current copy was written and both devices
// closed, negative otherwise.
int env_write_back(void);
