// Texts that stand for the results of the update run.
#include <cstdio>

#include "cli/cli.h"

struct result_row {
  int result;
  const char *text;
};

// The spellings are those the camera's scripts and log readers know.
static const result_row result_texts[] = {
    {0, "update success!"},
    {-1, "update faild!"},
    {-2, "verify update firmware faild!"},
    {-3, "analysis update firmware faild!"},
    {-4, "update ptb partition faild!"},
    {-6, "update bld partition faild!"},
    {-7, "update hal partition faild!"},
    {-8, "update dsp partition faild!"},
    {-9, "update kernel partition faild!"},
    {-10, "update filesys partition faild!"},
    {-11, "update cmdline faild!"},
    {-12, "kernel 1 version mismatch!"},
    {-13, "kernel 2 version mismatch!"},
    {-14, "ddr dismatch!"},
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
