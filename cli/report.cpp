// Texts that stand for the results of the update run.
#include <cstdio>

#include "cli/cli.h"

struct result_row {
  int result;
  const char *text;
};

// The spellings are those the camera's scripts and log readers know.
static const result_row result_texts[] = {
    {UPFW_RESULT_SUCCESS, "update success!"},
    {UPFW_RESULT_FAILED, "update faild!"},
    {UPFW_RESULT_NOT_VERIFIED, "verify update firmware faild!"},
    {UPFW_RESULT_NOT_ANALYSED, "analysis update firmware faild!"},
    {UPFW_RESULT_PTB_FAILED, "update ptb partition faild!"},
    {UPFW_RESULT_BLD_FAILED, "update bld partition faild!"},
    {UPFW_RESULT_HAL_FAILED, "update hal partition faild!"},
    {UPFW_RESULT_DSP_FAILED, "update dsp partition faild!"},
    {UPFW_RESULT_KERNEL_FAILED, "update kernel partition faild!"},
    {UPFW_RESULT_FILESYS_FAILED, "update filesys partition faild!"},
    {UPFW_RESULT_CMDLINE_FAILED, "update cmdline faild!"},
    {UPFW_RESULT_KERNEL1_MISMATCH, "kernel 1 version mismatch!"},
    {UPFW_RESULT_KERNEL2_MISMATCH, "kernel 2 version mismatch!"},
    {UPFW_RESULT_DDR_MISMATCH, "ddr dismatch!"},
    {UPFW_RESULT_NOT_SIGNED, "image signature not accepted!"},
    {UPFW_RESULT_STOPPED, "update stopped by a signal!"},
};

void upfw_result_text(int result, char *buf, size_t size) {
  for (const result_row &row : result_texts) {
    if (row.result == result) {
      snprintf(buf, size, "%s\n", row.text);
      return;
    }
  }
  snprintf(buf, size, "ErrCode(0x%08x) \n", static_cast<unsigned>(result));
}
