// The compatibility gate: decides whether an update image suits this camera.
#pragma once

#include "image/upfw_image.h"

// 0: the image may be used; -1, -4, -15, -16 otherwise, with the reason in
// the caller's 256-byte message buffer (all codes but -4).
int upfw_precheck(const char *image_path, char *msg);
// 0 when the image's AI mask suits the camera's AI type, else -1. Runs the
// AI-type fix-up on `code` first (which may rewrite and store it).
int check_ai_upfw_val(const upfw_header *header, char *code);
