// System preparation around the partition writes (AI partition release,
// cache drops) and the two update logs under /mnt/nand.
#pragma once

extern const char *const upfw_result_log_path;  // "/mnt/nand/upfw.log"
extern const char *const upfw_prog_log_path;    // "/mnt/nand/upfw_prog.log"

int umount_ai_parts(void);
int kill_ai_apps(void);
int clean_memory(void);
int upfw_log_result(int code, const char *text);
int upfw_prog_log(const char *text);
