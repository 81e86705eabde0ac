// The update run: installs one update image into the inactive bank and
// switches the boot settings to it.
#pragma once

// 0 on success; otherwise a code of the update result table or a composed
// writer/check code (0x800 | code | slot bit, code | slot bit).
int UPFW_run_update(const char *image_path);
