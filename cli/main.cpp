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
#include "install/image_stream.h"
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

// Stage 1 for -u/-a: the image file read once, or a stream's header (and
// signature block where it can come first). A stream that fails before its
// header is the run's end, with its own status.
static void read_image(const char *image, install_plan *plan, image_stream *stream, const progress_out *progress) {
  if (!image_path_is_stream(image)) {
    plan_read_image(image, plan);
    return;
  }
  int r = stream_open(stream, image, cli_stream_options(), UPFW_LIBEXEC_DIR);
  if (r == 0) {
    if (progress) progress_receiving(stream, progress);
    plan_read_stream(image, stream, plan);
    r = plan->stream_result;
  }
  if (r == 0) return;
  char msg[UPFW_MSG_SIZE];
  snprintf(msg, sizeof msg, "Image %.100s: %.140s", image, stream->message);
  if (upfw_log_result(r, msg) < 0) fputs(msg, stderr);
  stream_close(stream);
  exit(r);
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
  static image_stream stream;
  static progress_out progress;
  const bool streamed = image_path_is_stream(image);
  const nand_progress *hook = nullptr;
  if (streamed && cli.list) {
    fprintf(stderr, "-l lists an image file, not %s\n", image);
    exit(CLI_FAIL);
  }
  if (cli.upfw) hook = progress_start(&progress, plat_isatty(2) == 1, cli.progress_fd);
  if (cli.upfw || cli.analysis) {
    read_image(image, &plan, &stream, hook ? &progress : nullptr);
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

  // A stream's update command is written once the whole image is verified:
  // by the run with -u, here after one pass over the stream without it.
  if (cli.analysis && streamed && cli.upfw) plan.extract_command = true;
  if (cli.analysis && streamed && !cli.upfw) {
    ret = plan_stream_payloads(&plan, nullptr, true);
    stream_close(&stream);
    if (ret != 0) {
      upfw_result_text(ret, msg, sizeof(msg));
      upfw_log_result(ret, msg);
      exit(ret);
    }
  }
  if (cli.analysis && !plan.extract_command) {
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

  int result = UPFW_run_update(&plan, hook);
  if (streamed) stream_close(&stream);

  upfw_result_text(result, msg, sizeof(msg));
  upfw_prog_log(msg);
  snprintf(msg, sizeof(msg), "%d\n", result);
  upfw_prog_log(msg);
  upfw_log_result(result, msg);
  exit(result);
}
