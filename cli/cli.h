// The command-line front end of `update`: option table, help text, the
// boot-setting and information commands, and the texts of the update result.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "common/result_codes.h"

// Version printed by --help and -v.
extern const char *const upfw_tool_version;   // "0.1.0.1"
// Version printed by the --show listing.
extern const char *const upfw_show_version;   // "1.0.1"
// Image used when the command line names none.
extern const char *const upfw_default_image;  // "/dev/shm/updateFM.bin"

// ---- result codes: common/result_codes.h -----------------------------------------
//
// An image from a URL or standard input adds these exit statuses (the
// update then stopped where the camera boots its old bank; the message on
// standard error says more, the HTTP status for instance):
//   226 (-30) image server not reached!      connection failed after the retries
//   225 (-31) image server refused the download!  an HTTP error status, an
//             HTML page, too many redirects
//   224 (-32) image download timed out!      --timeout or --stall-timeout
//   223 (-33) image stream ended early!      the stream or the file ended before the image
//   222 (-34) image changed on the server during the download!  the If-Range guard failed
//   221 (-35) image server certificate refused!  https: not trusted by --ca or the system
//   220 (-36) image download program failed!  upfw-fetch missing, or its answer made no sense

// ---- process-wide option state ------------------------------------------------

// Longest image path accepted, without its terminator.
constexpr int CLI_IMAGE_PATH_MAX = PATH_MAX - 1;

struct cli_state {
  char image_path[PATH_MAX];
  bool upfw;      // -u: install the image
  bool analysis;  // -a: check the image and extract its update command
  bool list;      // -l: list the image's slots
  bool check;     // --check: dry run of the update, nothing changes
  bool json;      // --json: --show and --check print one JSON document
  int progress_fd;  // --progress-fd N: machine-readable progress, -1 when none
  bool exclusive;   // the command line changes the camera: it runs under the lock (cli_take_lock)
  // -u URL / -u -: the download's options (--ca, --retries, --timeout, --stall-timeout)
  const char *ca;
  int retries;
  int timeout_s;
  int stall_s;
};
extern cli_state cli;

// ---- option table ---------------------------------------------------------------

constexpr int CLI_OPTION_ROWS = 25;
// Options that came after the help text was fixed: parsed like the rows
// above, but not printed by the help text (the camera's scripts compare it).
constexpr int CLI_EXTRA_ROWS = 8;

// Values that the parser returns for the options without a short form.
enum cli_option_value {
  OPT_HELP = 0,
  OPT_SHOW = 2,
  OPT_BOOTARGS = 3,
  OPT_BOOTCMD = 4,
  OPT_AUTO_DL = 5,
  OPT_AUTO_BOOT = 6,
  OPT_PRI_ADDR = 7,
  OPT_PRI_FILE = 8,
  OPT_SERVERIP = 20,
  OPT_ETH0_IP = 22,
  OPT_ETH0_MASK = 23,
  OPT_ETH0_GW = 24,
  OPT_WIFI0_IP = 26,
  OPT_WIFI0_MASK = 27,
  OPT_WIFI0_GW = 28,
  OPT_MARK_GOOD = 30,
  OPT_CHECK = 40,
  OPT_JSON = 41,
  OPT_PROGRESS_FD = 42,
  OPT_CA = 43,
  OPT_RETRIES = 44,
  OPT_TIMEOUT = 45,
  OPT_STALL_TIMEOUT = 46,
};

struct cli_option_row {
  const char *name;   // long name
  int has_arg;        // 0 or 1 (getopt's no_argument / required_argument)
  int value;          // what the parser returns: the short letter or a code
  const char *label;  // argument label in the help text ("" when none)
  const char *help;   // help text, trailing blanks included
};
extern const cli_option_row cli_options[CLI_OPTION_ROWS];
extern const cli_option_row cli_extra_options[CLI_EXTRA_ROWS];
extern const char *const cli_short_options;  // "?vualS:N:C:D:E:W:"

// Prints the help text on standard output.
void print_usage(void);

// Before anything else runs: writes a message and returns CLI_FAIL when the
// command line names more than one image path, when its image path would be
// longer than CLI_IMAGE_PATH_MAX, or when -u, -a, -l or --check would read an
// image path that exists and is no regular file (a FIFO, a device, a directory);
// otherwise 0. Nothing is applied or printed on success. Sets cli.exclusive
// when the command line would change the camera: -u or -a (not as a dry
// run with --check), -S, --mark-good or a setting option.
int cli_check_image_path(int argc, char **argv);

// The lock that lets one run at a time change the camera.
extern const char *const upfw_lock_path;  // "/run/update.lock"
// When cli.exclusive (set by cli_check_image_path): takes the lock, kept
// until the process ends. 0 when taken or not needed; CLI_BUSY, with a
// message on standard error, when another run holds it. A lock file that
// cannot be opened is reported on standard error and the run goes on
// unlocked (a camera without /run is still updated).
int cli_take_lock(void);
// Whether `fd` is the lock's descriptor (never one the caller handed over).
bool cli_is_lock_fd(int fd);

// What the parser runs for the options that act the moment they are met.
// The tool's own runner is cli_tool_runner; a test or fuzz target may give
// one that only looks at what it is handed.
struct cli_runner {
  void (*help)(void);                              // --help
  int (*version)(void);                            // -v
  int (*show)(void);                               // --show (cli.json chooses the form)
  int (*mark_good)(void);                          // --mark-good: 0, or a failure
  int (*setting)(int value, const char *arg);      // setting options: 0, or a failure
  bool (*progress_fd)(const char *arg);            // --progress-fd N: false when refused
};
extern const cli_runner cli_tool_runner;

// Parses the whole command line, running each acting option through `run`
// the moment it is met. An option that failed or was unknown: the help text
// is printed and CLI_FAIL returned. Takes a single positional argument as
// the image path. 0 otherwise.
int cli_parse(int argc, char **argv, const cli_runner &run);
// cli_parse with the tool's runner; ends the process with status CLI_FAIL
// where cli_parse fails. Returns 0.
int parse_cmdline(int argc, char **argv);

// The download options of the command line, for -u URL and --check URL.
struct stream_options cli_stream_options(void);
// Where upfw-fetch is looked for when it is not beside update: folders
// separated by ':', a relative one taken from update's own folder.
#ifndef UPFW_LIBEXEC_DIR
#define UPFW_LIBEXEC_DIR "../libexec/upfw:/usr/libexec/upfw"
#endif

// ---- information and boot-setting commands ----------------------------------------

// --show: installed partitions, /proc/mtd and every variable. 0, or the
// negative result of printing the variables.
int cmd_show(void);
// --show --json: the same facts as one JSON document on standard output.
int cmd_show_json(void);
// --check: the dry run of `update -u image`; prints the plan (text, or JSON
// with `json`) and returns the status the update's checks would give.
int cmd_check(const char *image, bool json);
// --mark-good: confirms the running bank after a bank switch, or records
// the boot loader's return to the old bank (boot counting). 0, or CLI_FAIL.
int cmd_mark_good(void);
// -v: version listing of the installed partitions. 0.
int cmd_version(void);
// Runs the setting option `value` with its argument. 0 on success, nonzero
// on failure (the caller prints cmd_failure_message(value)).
int cmd_setting(int value, const char *arg);
// Failure message of setting option `value`, or nullptr when `value` is no
// setting option.
const char *cmd_failure_message(int value);

// ---- signed images ---------------------------------------------------------------------

// The signature gate of -a and -u is plan_trust_gate (install/install_plan.h).
// After -l's listing, when the key store holds a key: whether the image is
// signed, one line per signature with its key id and what it is to the
// camera, and before them, for a block of format 2, the image's security
// version and the camera's security floor.
void cli_print_signature(const char *image);

// ---- result reporting ------------------------------------------------------------------

// Text of an update result: the table text and a line end, or
// "ErrCode(0x%08x) \n" for a result the table does not name.
void upfw_result_text(int result, char *buf, size_t size);
