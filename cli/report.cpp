// Texts that stand for the results of the update run.
#include <cstdio>

#include "cli/cli.h"

void upfw_result_text(int result, char *buf, size_t size) {
  for (const upfw_result_row &row : upfw_result_texts) {
    if (row.result == result) {
      snprintf(buf, size, "%s\n", row.text);
      return;
    }
  }
  snprintf(buf, size, "ErrCode(0x%08x) \n", static_cast<unsigned>(result));
}
