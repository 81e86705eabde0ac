// upfw-simcam: creates a simulated camera, prints its boot environment as
// the boot loader loads it, and simulates its boot. See docs/simcam.md.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/simcam/simcam.h"

namespace {

// Prints the command summary to the given stream: main sends it to stdout for --help, which exits
// 0, and to stderr on a usage error, which exits 2.
void usage(FILE *out) {
  fprintf(out,
          "usage: upfw-simcam create DIR [options]   make a complete sim camera in DIR\n"
          "       upfw-simcam env DIR                 print the environment the boot loader loads\n"
          "       upfw-simcam boot DIR [--image IMG]... [--quiet]\n"
          "                                           power on once: which bank boots, is it intact\n"
          "       upfw-simcam power-on DIR [--image IMG]... [--max N] [--update PATH] [--quiet]\n"
          "                                           power on until a bank comes up (at most N times,\n"
          "                                           default 8), then run update --mark-good in it\n"
          "create options:\n"
          "  --page 2048/64|2048/128|4096/200   page/spare size (erase block 128 KiB, 256 KiB for 4096)\n"
          "  --bank 1|2            running bank (default 1)\n"
          "  --nor-env             env1 and env2 on NOR flash\n"
          "  --bad PART:B[,B...]   mark erase blocks of PART bad (indices within PART; repeatable)\n"
          "  --size PART:BYTES     partition size (K or M suffix allowed; whole erase blocks)\n"
          "  --chipinfo CODE       store CODE as \"chipinfo\" in the environment\n"
          "  --eeprom CODE|none    product code in the identity EEPROM, or no EEPROM\n"
          "  --sensor TEXT         /tmp/sensor_type holds TEXT and a line end\n"
          "  --ai-type N|none      /tmp/ai_type holds N (default 4), or is missing\n"
          "  --ai-update           create /tmp/ai_update\n"
          "  --ai-mount            list the AI partition mounted on /mnt/nand4\n"
          "  --fw-version V        installed kernel and file-system version (a.b.c.d or 0xHEX)\n"
          "  --fw-date Y/M/D       date of every installed payload\n"
          "  --uboot-version V     installed boot-loader version\n"
          "  --phy-id V            value the PHY identifier register reads (default 0xFFFF)\n"
          "  --no-dev-mem          no /dev/mem\n"
          "  --bootargs TEXT       bootargs (and /proc/cmdline) instead of the bank's default\n"
          "  --bootcmd TEXT        bootcmd instead of the bank's default\n"
          "  --no-records          no partition records in the environment\n"
          "  --key NAME.pub        trust this public key (etc/upfw/keys; repeatable, up to 4)\n"
          "  --bootlimit N         store bootlimit=N: a boot loader with boot counting\n"
          "  --force               create over a non-empty directory\n");
}

}  // namespace

// Dispatches on the first argument, with the camera directory always second. Exit status 2 marks a
// usage error and 1 a failed create or env. For boot and power-on, the result of simcam_boot or
// simcam_power_on becomes the exit status unchanged.
int main(int argc, char **argv) {
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  // Every command needs at least a command word and DIR, so fewer than three arguments is a usage
  // error.
  if (argc < 3) {
    usage(stderr);
    return 2;
  }
  const char *cmd = argv[1];
  const char *dir = argv[2];
  if (strcmp(cmd, "create") == 0) {
    simcam_options o;
    simcam_default_options(&o);
    // Create options follow DIR, so parsing starts at argv[3]. The defaults are set first, so only
    // the options given override them.
    if (simcam_parse_create_args(argc - 3, argv + 3, &o) != 0) return 2;
    return simcam_create(dir, &o) == 0 ? 0 : 1;
  }
  if (strcmp(cmd, "env") == 0) {
    // env takes no options, so any extra argument is rejected rather than ignored.
    if (argc != 3) {
      usage(stderr);
      return 2;
    }
    return simcam_print_env(dir) == 0 ? 0 : 1;
  }
  const bool power_on = strcmp(cmd, "power-on") == 0;
  if (strcmp(cmd, "boot") == 0 || power_on) {
    const char *images[SIMCAM_MAX_IMAGES];
    int count = 0;
    // Starts with a power-on budget of 8, as the usage text states, with no update path and with
    // output not suppressed.
    simcam_power_opt p = {8, nullptr, 0};
    for (int i = 3; i < argc; i++) {
      // A value-taking option in the last position has no value. It then fails its own test and
      // falls through to the unexpected-argument branch instead of reading past argv.
      const bool has_value = i + 1 < argc;
      if (strcmp(argv[i], "--quiet") == 0) {
        p.quiet = 1;
      } else if (strcmp(argv[i], "--image") == 0 && has_value && count < SIMCAM_MAX_IMAGES) {
        images[count++] = argv[++i];
      } else if (power_on && strcmp(argv[i], "--max") == 0 && has_value && atoi(argv[i + 1]) > 0) {
        p.max_power_ons = atoi(argv[++i]);
      } else if (power_on && strcmp(argv[i], "--update") == 0 && has_value) {
        p.update = argv[++i];
      } else {
        fprintf(stderr, "upfw-simcam: %s: unexpected argument %s\n", cmd, argv[i]);
        return 2;
      }
    }
    // The images array holds count pointers into argv, which stays valid for the whole call.
    if (power_on) return simcam_power_on(dir, images, count, p);
    return simcam_boot(dir, images, count, p.quiet);
  }
  fprintf(stderr, "upfw-simcam: unknown command %s\n", cmd);
  usage(stderr);
  return 2;
}
