// Fuzz target for the command line of `update`: the input, cut at NUL
// bytes, is the argument vector after the program name. It goes through
// the first pass (cli_check_image_path) and, when that lets it by, through
// the parser (cli_parse) with a runner that checks what each acting option
// hands over instead of running the command. The platform is the device's:
// the passes only stat the image path and descriptors.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "fuzz/parsers_support.h"

namespace {

int settings_seen = 0;

void help(void) {}
int version(void) { return 0; }
int show(void) { return 0; }
int mark_good(void) { return settings_seen & 1 ? CLI_FAIL : 0; }

// Every setting the parser hands over is an option of the table with its
// argument.
int setting(int value, const char *arg) {
  if (cmd_failure_message(value) == nullptr || arg == nullptr) abort();
  settings_seen++;
  return strlen(arg) % 3 == 0 ? CLI_FAIL : 0;
}

bool progress_fd(const char *arg) {
  if (arg == nullptr) abort();
  return arg[0] != '\0' && arg[0] != '-';
}

const cli_runner checking_runner = {help, version, show, mark_good, setting, progress_fd};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fz::quiet out;
  static const int platform = (unsetenv("UPFW_SIM_ROOT"), plat_init());
  if (platform != 0) abort();
  fz::words args(data, size, '\0', "update");

  static const cli_state fresh = cli;  // the command line's defaults, before any parse
  cli = fresh;
  settings_seen = 0;
  out.begin();
  int rc = cli_check_image_path(args.argc(), args.argv());
  if (rc == 0) rc = cli_parse(args.argc(), args.argv(), checking_runner);
  out.end();
  plat_set_literal_path(nullptr);

  // The image path is always terminated and within the buffer.
  if (strnlen(cli.image_path, sizeof cli.image_path) >= sizeof cli.image_path) abort();
  if (rc != 0 && rc != CLI_FAIL) abort();
  return 0;
}
