// The boot loader's fallback command (altbootcmd): sets bootargs to the
// boot arguments of the bank the camera runs now and runs that bank's boot
// command, "setenv bootargs ARGS; BOOTCMD". The boot loader reads it with
// its command parser, so ARGS must reach bootargs unchanged through it:
//
// - plain words (letters, digits and - _ . , / = : @ % +) separated by
//   single blanks stand as they are, as the command has always been
//   written;
// - any other text stands in single quotes, inside which the parser keeps
//   everything literal (';' does not end the command, '$' expands nothing,
//   blanks and '#' stay);
// - text that holds a single quote, a double quote, a backslash or a
//   control character cannot be written: what the parser does with those
//   inside single quotes is not documented, so the command is not written.
#pragma once

#include <cstddef>

// Writes the fallback command for boot arguments `args` and boot command
// `cmd` into buf. 0, or -1 when args cannot be written safely or the
// command does not fit buf; `why` then receives the line to show (with its
// line end).
int fallback_command_text(const char *args, const char *cmd, char *buf, size_t size, char *why, size_t why_size);
