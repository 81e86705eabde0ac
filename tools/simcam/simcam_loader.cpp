// The sim camera's boot loader at power-on: loads the environment, counts
// the boot while a bank is on trial (simcam_bootcount.cpp), picks bootcmd
// or, past the boot limit, altbootcmd, and runs that command as the boot
// loader does (parsed by simcam_hush): "setenv NAME VALUE...",
// "nand read ADDR PART SIZE", "run VAR...", "bootm".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/strbuf.h"
#include "fwenv/fwenv.h"
#include "sim/sim.h"
#include "tools/simcam/simcam_hush.h"
#include "tools/simcam/simcam_internal.h"
#include "tools/simcam/simcam_loader.h"

using namespace simcam;

namespace {

// The bank of a kernel partition name: "ker1" 1, "ker2" 2, anything else -1.
int kernel_bank(const char *part) {
  if (strcmp(part, "ker1") == 0) return 1;
  if (strcmp(part, "ker2") == 0) return 2;
  return -1;
}

// The boot loader's variables while its commands run: what setenv changed
// (in memory only, as U-Boot keeps them until a save), over the loaded
// environment.
struct shell_vars {
  std::map<std::string, std::string> set;
  std::set<std::string> unset;
  const char *get(const std::string &name) const {
    auto it = set.find(name);
    if (it != set.end()) return it->second.c_str();
    if (unset.count(name) != 0) return nullptr;
    return hs_getenv(name.c_str());
  }
  void put(const std::string &name, const std::vector<std::string> &args, size_t from) {
    if (args.size() <= from) {  // no value: the variable is deleted
      set.erase(name);
      unset.insert(name);
      return;
    }
    std::string value = args[from];
    for (size_t i = from + 1; i < args.size(); i++) value += " " + args[i];
    unset.erase(name);
    set[name] = value;
  }
};

// Runs one command text, command by command, until a boot command starts
// the kernel: "setenv NAME VALUE...", "nand read ADDR PART SIZE",
// "run VAR...", "bootm"/"boot"; other commands do nothing here. A text
// with a syntax error runs nothing. depth bounds "run" within "run".
void run_command(const std::string &text, loader_run *r, shell_vars *vars, int depth) {
  std::vector<hush::command> commands;
  std::string error;
  if (!hush::parse(text, &commands, &error)) {
    if (r->error[0] == '\0') snprintf(r->error, sizeof r->error, "syntax error (%s)", error.c_str());
    return;
  }
  const hush::lookup get = [vars](const std::string &name) { return vars->get(name); };
  for (const hush::command &c : commands) {
    if (r->started) return;
    const std::vector<std::string> a = hush::expand(c, get);
    if (a.empty()) continue;
    if (a[0] == "setenv" && a.size() >= 2) {
      vars->put(a[1], a, 2);
    } else if (a[0] == "nand" && a.size() >= 4 && a[1] == "read") {
      str_copy(r->kernel_part, sizeof r->kernel_part, a[3].c_str());
    } else if (a[0] == "run") {
      for (size_t i = 1; i < a.size() && depth < 4 && !r->started; i++) {
        const char *var = vars->get(a[i]);
        if (var != nullptr) run_command(var, r, vars, depth + 1);
      }
    } else if (a[0] == "bootm" || a[0] == "boot") {
      const char *args = vars->get("bootargs");
      str_copy(r->bootargs, sizeof r->bootargs, args ? args : "");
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
  shell_vars vars;
  run_command(command ? command : "", r, &vars, 0);
  r->ker_bank = kernel_bank(r->kernel_part);
  const char *fs = strstr(r->bootargs, "ubi.mtd=fs");
  r->fs_bank = fs == nullptr ? -1 : fs[10] == '1' ? 1 : fs[10] == '2' ? 2 : -1;
  flprog_get_part_table(&r->table);
  hs_env_close();
  return 0;
}

}  // namespace simcam
