// Option table, help text and the command-line parser of `update`.
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "common/strbuf.h"
#include "install/image_stream.h"
#include "platform/platform.h"

const char *const upfw_tool_version = "0.1.0.1";
const char *const upfw_show_version = "1.0.1";
const char *const upfw_default_image = "/dev/shm/updateFM.bin";
const char *const cli_short_options = "?vualS:N:C:D:E:W:";

cli_state cli = {"/dev/shm/updateFM.bin", false, false, false, false, false, -1, false, nullptr, 5, 3600, 30};

// The help texts keep their trailing blanks: scripts on the camera compare
// the help output.
const cli_option_row cli_options[CLI_OPTION_ROWS] = {
    {"help", 0, OPT_HELP, "", "display this help and exit"},
    {"version", 0, 'v', "", "output version information and exit"},
    {"show", 0, OPT_SHOW, "", "Show Tessavon uboot information "},
    {"upfw", 0, 'u', "", "Update Tessavon upgrade images"},
    {"analysis", 0, 'a', "", "Analysis Tessavon upgrade images"},
    {"list", 0, 'l', "", "List upgrade image information"},
    {"system", 1, 'S', "id", "Switch Tessavon System"},
    {"sn", 1, 'N', "sn", "Update Tessavon uboot SN "},
    {"cmdline", 1, 'C', "str", "Update Tessavon uboot cmdline "},
    {"bootargs", 1, OPT_BOOTARGS, "str", "Update Tessavon uboot bootargs "},
    {"bootcmd", 1, OPT_BOOTCMD, "str", "Update Tessavon uboot bootcmd "},
    {"delay", 1, 'D', "digit", "Update Tessavon uboot bootdelay "},
    {"auto_boot", 1, OPT_AUTO_BOOT, "digit", "Update Tessavon uboot load linux from nandflash or no "},
    {"auto_dl", 1, OPT_AUTO_DL, "digit", "Update Tessavon uboot load linux from network or no "},
    {"pri_addr", 1, OPT_PRI_ADDR, "hex", "Update Tessavon uboot pri_addr "},
    {"pri_file", 1, OPT_PRI_FILE, "str", "Update Tessavon updated file name(32bytes) "},
    {"serverip", 1, OPT_SERVERIP, "ip", "Update Tessavon uboot tftpd server ip "},
    {"eth0_mac", 1, 'E', "MAC", "Update Tessavon uboot eth0 MAC "},
    {"eth0_ip", 1, OPT_ETH0_IP, "ip", "Update Tessavon uboot eth0 lan ip "},
    {"eth0_mask", 1, OPT_ETH0_MASK, "ip", "Update Tessavon uboot eth0 lan mask "},
    {"eth0_gw", 1, OPT_ETH0_GW, "ip", "Update Tessavon uboot eth0 lan gw "},
    {"wifi0_mac", 1, 'W', "MAC", "Update Tessavon uboot wifi0 MAC "},
    {"wifi0_ip", 1, OPT_WIFI0_IP, "ip", "Update Tessavon uboot wifi0 ip "},
    {"wifi0_mask", 1, OPT_WIFI0_MASK, "ip", "Update Tessavon uboot wifi0 mask"},
    {"wifi0_gw", 1, OPT_WIFI0_GW, "ip", "Update Tessavon uboot wifi0 gw "},
};

const cli_option_row cli_extra_options[CLI_EXTRA_ROWS] = {
    {"check", 0, OPT_CHECK, "", "Dry run of the update: check and plan, change nothing"},
    {"json", 0, OPT_JSON, "", "--show and --check print one JSON document"},
    {"progress-fd", 1, OPT_PROGRESS_FD, "N", "Progress lines for scripts to descriptor N"},
    {"mark-good", 0, OPT_MARK_GOOD, "", "Confirm the running bank after a bank switch (boot counting)"},
    {"ca", 1, OPT_CA, "FILE", "-u URL over https: trust only this CA (PEM), not the system's"},
    {"retries", 1, OPT_RETRIES, "N", "-u URL: attempts after a dropped or refused connection (default 5)"},
    {"timeout", 1, OPT_TIMEOUT, "SECONDS", "-u URL: limit for the whole download (default 3600)"},
    {"stall-timeout", 1, OPT_STALL_TIMEOUT, "SECONDS", "-u URL: give up when no byte came for this long (default 30)"},
};

constexpr int CLI_ALL_ROWS = CLI_OPTION_ROWS + CLI_EXTRA_ROWS;

// getopt_long's view of both tables, ended by an all-zero row.
static void build_long_options(option *opts) {
  for (int i = 0; i < CLI_ALL_ROWS; i++) {
    const cli_option_row &row = i < CLI_OPTION_ROWS ? cli_options[i] : cli_extra_options[i - CLI_OPTION_ROWS];
    opts[i].name = row.name;
    opts[i].has_arg = row.has_arg ? required_argument : no_argument;
    opts[i].flag = nullptr;
    opts[i].val = row.value;
  }
  opts[CLI_ALL_ROWS] = option{nullptr, 0, nullptr, 0};
}

// --progress-fd N: a decimal descriptor number of an open descriptor that
// the caller handed over (the tool's own lock is none).
static bool take_progress_fd(const char *arg) {
  char *end = nullptr;
  errno = 0;
  long n = strtol(arg, &end, 10);
  struct stat st;
  if (errno != 0 || end == arg || *end != '\0' || n < 0 || n > INT_MAX || plat_fstat(static_cast<int>(n), &st) != 0 ||
      cli_is_lock_fd(static_cast<int>(n))) {
    fprintf(stderr, "--progress-fd: %s is no open descriptor\n", arg);
    return false;
  }
  cli.progress_fd = static_cast<int>(n);
  return true;
}

// A whole decimal number in [low, high] for --retries and the timeouts.
static bool take_count(const char *name, const char *arg, int low, int high, int *out) {
  char *end = nullptr;
  errno = 0;
  const long n = strtol(arg, &end, 10);
  if (errno != 0 || end == arg || *end != '\0' || n < low || n > high) {
    fprintf(stderr, "--%s: %s is no number from %d to %d\n", name, arg, low, high);
    return false;
  }
  *out = static_cast<int>(n);
  return true;
}

static bool is_ascii_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void print_usage(void) {
  printf("Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n");
  printf("\n");
  for (int i = 0; i < CLI_OPTION_ROWS; i++) {
    const cli_option_row &row = cli_options[i];
    if (is_ascii_letter(row.value))
      printf("-%c ", row.value);
    else
      printf("   ");
    printf("--%s", row.name);
    if (row.label[0] != '\0') printf(" [%s]", row.label);
    printf("\t%s\n", row.help);
  }
  printf("\n");
}

// An image job reads the image path: a FIFO would block the tool for ever,
// a device or a directory is no image. Anything but a regular file (or a
// link to one) is refused here, before anything runs; a missing file is
// left to the jobs, which report it as they always have.
static int check_image_file(const char *given) {
  const char *path = given ? given : cli.image_path;
  if (given) plat_set_literal_path(given);
  struct stat st;
  if (plat_stat(path, &st) != 0 || S_ISREG(st.st_mode)) return 0;
  fprintf(stderr, "Image %s is not a regular file\n", path);
  return CLI_FAIL;
}

// The image path is taken only after every option has been parsed, and the
// setting options act while they are parsed. So that an over-long path
// changes nothing at all, a silent first pass over a copy of the argument
// vector finds out which argument would become the image path, before the
// environment is touched. An unknown option ends that pass: the real parse
// then refuses the command line anyway.
int cli_check_image_path(int argc, char **argv) {
  if (argc < 2) return 0;
  char **copy = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
  if (copy == nullptr) {
    fprintf(stderr, "Out of memory\n");
    return CLI_FAIL;
  }
  memcpy(copy, argv, static_cast<size_t>(argc) * sizeof(char *));
  option opts[CLI_ALL_ROWS + 1];
  build_long_options(opts);

  int saved_opterr = opterr;
  opterr = 0;
  optind = 0;  // full re-initialisation of the GNU parser
  bool unknown = false;
  bool image_job = false;
  bool installs = false, dry_run = false, sets = false;
  int c;
  while ((c = getopt_long(argc, copy, cli_short_options, opts, nullptr)) != -1) {
    if (c == '?') {
      unknown = true;
      break;
    }
    // What changes the camera runs under the lock; the options before an
    // unknown one still act, so they count.
    if (c == 'u' || c == 'a') installs = true;
    if (c == OPT_CHECK) dry_run = true;
    if (c == OPT_MARK_GOOD || cmd_failure_message(c) != nullptr) sets = true;
    // --show prints while it is parsed: it must know of a --json anywhere.
    if (c == OPT_JSON) cli.json = true;
    // --check reads the image as -u would: a FIFO would hold the dry run for ever.
    if (c == 'u' || c == 'a' || c == 'l' || c == OPT_CHECK) image_job = true;
  }
  int rc = 0;
  if (!unknown && argc > optind + 1) {
    // Which image was meant cannot be told; installing the default one
    // instead of any of them would be worse.
    fprintf(stderr, "Only one image path may be given (%d on the command line)\n", argc - optind);
    rc = -1;
  } else if (!unknown && argc == optind + 1) {
    size_t len = strlen(copy[optind]);
    if (len > static_cast<size_t>(CLI_IMAGE_PATH_MAX)) {
      fprintf(stderr, "Image path too long (%zu bytes, at most %d)\n", len, CLI_IMAGE_PATH_MAX);
      rc = -1;
    }
  }
  if (!unknown && rc == 0 && image_job) rc = check_image_file(argc == optind + 1 ? copy[optind] : nullptr);
  cli.exclusive = sets || (installs && !dry_run);
  opterr = saved_opterr;
  optind = 0;
  free(copy);
  return rc;
}

// What the tool does with each option it meets: the commands themselves.
static void run_help(void) {
  printf("Tessavon update version: %s\n", upfw_tool_version);
  print_usage();
}

static int run_show(void) { return cli.json ? cmd_show_json() : cmd_show(); }

const cli_runner cli_tool_runner = {run_help, cmd_version, run_show, cmd_mark_good, cmd_setting, take_progress_fd};

int cli_parse(int argc, char **argv, const cli_runner &run) {
  option opts[CLI_ALL_ROWS + 1];
  build_long_options(opts);
  bool failed = false;

  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, cli_short_options, opts, nullptr)) != -1) {
    bool stop = false;
    switch (c) {
      case OPT_HELP:
        run.help();
        break;
      case 'v':
        run.version();
        break;
      case OPT_SHOW:
        run.show();
        break;
      case OPT_CHECK:
        cli.check = true;
        break;
      case OPT_JSON:
        cli.json = true;
        break;
      case OPT_PROGRESS_FD:
        if (!run.progress_fd(optarg)) failed = true;
        break;
      case OPT_MARK_GOOD:
        if (run.mark_good() != 0) failed = true;
        break;
      case OPT_CA:
        cli.ca = optarg;
        break;
      case OPT_RETRIES:
        if (!take_count("retries", optarg, 0, 100, &cli.retries)) failed = true;
        break;
      case OPT_TIMEOUT:
        if (!take_count("timeout", optarg, 1, 604800, &cli.timeout_s)) failed = true;
        break;
      case OPT_STALL_TIMEOUT:
        if (!take_count("stall-timeout", optarg, 1, 86400, &cli.stall_s)) failed = true;
        break;
      case 'u':
        cli.upfw = true;
        break;
      case 'a':
        cli.analysis = true;
        break;
      case 'l':
        cli.list = true;
        break;
      case '?':
        fprintf(stderr, "Error: Unknow option\n");
        failed = true;
        stop = true;
        break;
      default: {
        const char *failure = cmd_failure_message(c);
        if (failure == nullptr) break;  // not an option of the table
        if (run.setting(c, optarg) != 0) {
          fputs(failure, stderr);
          failed = true;
        }
        break;
      }
    }
    if (stop) break;
  }

  if (failed) {
    print_usage();
    return CLI_FAIL;
  }

  if (argc == optind + 1) {
    // cli_check_image_path has refused anything longer than the buffer.
    str_copy(cli.image_path, sizeof(cli.image_path), argv[optind]);
    plat_set_literal_path(cli.image_path);
  }
  return 0;
}

int parse_cmdline(int argc, char **argv) {
  if (cli_parse(argc, argv, cli_tool_runner) != 0) exit(CLI_FAIL);
  return 0;
}

stream_options cli_stream_options(void) { return {cli.ca, cli.retries, cli.timeout_s, cli.stall_s}; }
