// The two update logs under /mnt/nand: the fixed result log and the
// progress log of text lines.
#pragma once

extern const char *const upfw_result_log_path;  // "/mnt/nand/upfw.log"
extern const char *const upfw_prog_log_path;    // "/mnt/nand/upfw_prog.log"

// Rewrites the result log: the code as "%d\n", then the text, each in a
// 256-byte record. The bytes of the second record written, or -1.
int upfw_log_result(int code, const char *text);
// Appends text to the progress log. 0, or -1.
int upfw_prog_log(const char *text);
// Appends the line "<part>:<what>" (part: at most 32 characters, as in the
// write target) to the progress log, e.g. "ker2:begin write".
void upfw_prog_log_part(const char *part, const char *what);

// Opens one of the tool's own files (the logs, the writer's marker) with
// flags and mode 0666, never through a symbolic link: a link at the path is
// removed, with a message on standard error, and the open tried again. The
// descriptor, or -1 with errno.
int upfw_open_own(const char *path, int flags);
