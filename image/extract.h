// Extraction of the update command to its own new file.
#pragma once

#include <cstdint>

#include "image/upfw_image.h"

// Copies the payload of slot s from the open image to out_path as a new
// file: written beside it first, checked against the slot's CRC-32, made
// executable by everyone and writable by its
// owner only (0755), then renamed into place, so that whatever stood at
// out_path (a symbolic link included) is replaced, never written through.
// 0, or -1 with the reason in msg (UPFW_MSG_SIZE bytes, "write PATH faild:
// ...") and nothing left at out_path.
int extract_payload(int image_fd, const upfw_slot &s, const char *out_path, char *msg);
// The same from the copy an earlier pass over the image kept (the pass
// that checked its digest): the bytes written are the bytes checked.
int extract_payload_copy(const image_payload_pass &pass, const upfw_slot &s, const char *out_path, char *msg);
