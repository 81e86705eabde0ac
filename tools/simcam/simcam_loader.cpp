// The sim camera's boot loader at power-on: loads the environment, counts
// the boot while a bank is on trial (simcam_bootcount.cpp), picks bootcmd
// or, past the boot limit, altbootcmd, and runs that command's steps as the
// boot loader does:
// "setenv bootargs ...", "nand read ADDR PART SIZE", "run VAR", "bootm".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "tools/simcam/simcam_internal.h"
#include "tools/simcam/simcam_loader.h"

using namespace simcam;

namespace {

// Blanks at both ends off, and one pair of enclosing quotes.
char *trim(char *s) {
  while (*s == ' ' || *s == '\t') s++;
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n')) s[--n] = '\0';
  if (n >= 2 && (s[0] == '\'' || s[0] == '"') && s[n - 1] == s[0]) {
    s[n - 1] = '\0';
    s++;
  }
  return s;
}

// The bank of a kernel partition name: "ker1" 1, "ker2" 2, anything else -1.
int kernel_bank(const char *part) {
  if (strcmp(part, "ker1") == 0) return 1;
  if (strcmp(part, "ker2") == 0) return 2;
  return -1;
}

// Runs one boot command's steps until a boot command starts the kernel.
// depth bounds "run" within "run".
void run_command(const char *command, loader_run *r, int depth) {
  char text[1200];
  str_copy(text, sizeof text, command);
  char *save = nullptr;
  for (char *step = strtok_r(text, ";", &save); step != nullptr && !r->started;
       step = strtok_r(nullptr, ";", &save)) {
    char *s = trim(step);
    char word[4][64] = {};
    const int n = sscanf(s, "%63s %63s %63s %63s", word[0], word[1], word[2], word[3]);
    if (n >= 2 && strcmp(word[0], "setenv") == 0 && strcmp(word[1], "bootargs") == 0) {
      char *value = strstr(s, "bootargs") + strlen("bootargs");
      str_copy(r->bootargs, sizeof r->bootargs, trim(value));
    } else if (n >= 4 && strcmp(word[0], "nand") == 0 && strcmp(word[1], "read") == 0) {
      str_copy(r->kernel_part, sizeof r->kernel_part, word[3]);
    } else if (n >= 2 && strcmp(word[0], "run") == 0 && depth < 4) {
      const char *var = hs_getenv(word[1]);
      if (var != nullptr) {
        char copy[1200];
        str_copy(copy, sizeof copy, var);
        run_command(copy, r, depth + 1);
      }
    } else if (n >= 1 && (strcmp(word[0], "bootm") == 0 || strcmp(word[0], "boot") == 0)) {
      r->started = true;
    }
  }
}

}  // namespace

namespace simcam {

int loader_power_on(loader_run *r) {
  memset(r, 0, sizeof *r);
  int defaulted = 0;
  if (load_env(&defaulted) != 0) return -1;
  r->defaulted = defaulted != 0;
  loader_count_boot(r);
  const char *args = hs_getenv("bootargs");
  str_copy(r->bootargs, sizeof r->bootargs, args ? args : "");
  const char *command = hs_getenv(r->alt ? "altbootcmd" : "bootcmd");
  char copy[1200];
  str_copy(copy, sizeof copy, command ? command : "");
  run_command(copy, r, 0);
  r->ker_bank = kernel_bank(r->kernel_part);
  const char *fs = strstr(r->bootargs, "ubi.mtd=fs");
  r->fs_bank = fs == nullptr ? -1 : fs[10] == '1' ? 1 : fs[10] == '2' ? 2 : -1;
  flprog_get_part_table(&r->table);
  hs_env_close();
  return 0;
}

}  // namespace simcam
