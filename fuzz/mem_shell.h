// Shell commands of the simulated camera answered inside the process, for
// the fuzz targets: a shell and a stand-in program per input would cost
// far more than the input's own work. Built only into fuzz targets (see
// fuzz/CMakeLists.txt), never into the tool.
//
// While it is on, the platform layer runs the sim's table of operations
// with its shell calls replaced:
//   - "sync" and "ubidetach ..." do nothing and succeed (the camera's
//     ubidetach stand-in only records itself);
//   - "echo WORD > FILE" writes WORD and a line end into FILE;
//   - "DIR/usr/sbin/flash_erase DEV START COUNT" runs the sim's flash_erase
//     program (sim_flash_erase_program) in-process;
//   - the stream of "cat FILE | grep WORD" gives the lines of FILE that
//     hold WORD (status 0 when there is one, 1 otherwise, as grep's).
// A file kept in memory (mem_shell_keep) is read and written there.
// Any other command is not run: it answers the status of a shell that does
// not find the program (127) and is counted (mem_shell_unknown).
#pragma once

struct plat_ops;

// Turns it on over the sim started by plat_init. 0, or -1 when the sim is
// not on.
int mem_shell_start(void);
// Keeps the camera file `camera_path` in memory from now on, as it is:
// greps read it there and echoes write it there (for files that nothing
// else in the process reads or writes). 0, or -1 when it cannot be read.
int mem_shell_keep(const char *camera_path);
// Commands not run since mem_shell_start, and the last one of them (cut
// to 255 bytes; "" when there was none).
unsigned mem_shell_unknown(void);
const char *mem_shell_last_unknown(void);
// The table it put in place (for a table to be laid over it, as
// mem_flash_start does); nullptr before mem_shell_start.
const plat_ops *mem_shell_ops(void);
