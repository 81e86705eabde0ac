// The compatibility gate: decides whether an update image suits this camera.
#pragma once

#include "common/result_codes.h"
#include "image/upfw_image.h"

// GATE_PASS: the image may be used; otherwise a gate_code, with the reason
// in the caller's 256-byte message buffer (all codes but GATE_NO_PART_TABLE).
// Without `store` the gate changes nothing: the product code it works out
// (EEPROM read, AI-type fix-up) is used but not written to "chipinfo".
int upfw_precheck(const char *image_path, char *msg, bool store = true);
// The same gate on a header already read (upfw_precheck reads the image's
// header and hands it on here); the fuzz target judges headers from memory.
int upfw_precheck_header(const upfw_header &header, char *msg, bool store = true);
// The gate's refusal of an image whose header cannot be had: "open output
// imager" (open_failed) or "read output imager", reported with errno as the
// caller left it. GATE_FAIL.
int upfw_precheck_unreadable(bool open_failed, char *msg);
// AI_SUITS when the image's AI mask suits the camera's AI type, else
// AI_MISMATCH. Runs the AI-type fix-up on `code` first (which may rewrite
// and store it).
int check_ai_upfw_val(const upfw_header *header, char *code, bool store = true);
