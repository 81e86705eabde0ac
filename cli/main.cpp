// Entry point of `update`: loads the boot environment, applies the setting
// options, then runs the image jobs in a fixed order (compatibility gate,
// listing, extraction, update) and turns the result into console text, the
// two update logs and the exit status.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "cli/progress.h"
#include "compat/precheck.h"
#include "fwenv/fwenv.h"
#include "image/upfw_image.h"
#include "install/install_plan.h"
#include "platform/platform.h"
#include "upgrade/update_logs.h"
#include "common/result_codes.h"

// Removes a log file left by an earlier run through the shell.
static void remove_log(const char *path) {
  char resolved[PATH_MAX];
  char command[PATH_MAX + 16];
  snprintf(command, sizeof(command), "rm -f %s", plat_shell_path(path, resolved, sizeof(resolved)));
  fflush(stdout);
  plat_system(command);
}

int main(int argc, char **argv) {
  if (plat_init() == -1) exit(CLI_NO_PLATFORM);
  if (cli_check_image_path(argc, argv) != 0) exit(CLI_FAIL);
  if (cli_take_lock() != 0) exit(CLI_BUSY);

  hs_env_open();
  parse_cmdline(argc, argv);
  // The install ends only where the camera boots a whole bank.
  if (cli.upfw && !cli.check) plat_stop_catch();

  const char *image = cli.image_path;
  char msg[UPFW_MSG_SIZE] = {0};
  int ret;

  // The dry run replaces every image job: it reads and changes nothing.
  if (cli.check) {
    ret = cmd_check(image, cli.json);
    hs_env_close();
    exit(ret);
  }

  // The image is read once, before the gates; the gates, the extraction and
  // the update use what that pass read (install/install_plan.h).
  static install_plan plan;  // several KiB: kept off the stack
  if (cli.upfw || cli.analysis) {
    plan_read_image(image, &plan);
    ret = plan_trust_gate(plan, msg);
    if (ret != 0) {
      // The refusal must be seen even when the result log cannot be written.
      if (upfw_log_result(ret, msg) < 0) fputs(msg, stderr);
      exit(ret);
    }
    ret = plan_compat_gate(plan, msg);
    if (ret != 0) {
      upfw_log_result(ret, msg);
      exit(ret);
    }
  }

  if (cli.list) {
    printf("List upfw %s infomation.\n", image);
    ret = list_img_info(image);
    if (ret != 0) {
      fprintf(stderr, "List upfw %s infomation failed!\n", image);
      exit(ret);
    }
    cli_print_signature(image);
  }

  if (cli.analysis) {
    printf("Analysis image %s \n", image);
    ret = plan_extract(plan, msg);
    if (ret != 0) {
      upfw_log_result(ret, msg);
      exit(ret);
    }
  }

  if (!cli.upfw) {
    hs_env_close();
    exit(0);
  }

  printf("Begin update %s \n", image);
  if (plat_access(upfw_result_log_path, F_OK) == 0) {
    fprintf(stderr, "Has update, update again!");
    remove_log(upfw_result_log_path);
  }
  if (plat_access(upfw_prog_log_path, F_OK) == 0) remove_log(upfw_prog_log_path);

  progress_out progress;
  const nand_progress *hook = progress_start(&progress, plat_isatty(2) == 1, cli.progress_fd);
  int result = UPFW_run_update(&plan, hook);

  upfw_result_text(result, msg, sizeof(msg));
  upfw_prog_log(msg);
  snprintf(msg, sizeof(msg), "%d\n", result);
  upfw_prog_log(msg);
  upfw_log_result(result, msg);
  exit(result);
}
