// upfw-powercut: cuts the power at every flash change of `update -a -u` of a
// whole image (boot loaders, kernel, file system, AI) on the 1 GiB and the
// 512 MiB sim camera, boots the camera after each cut and prints per camera
// how many cuts leave an intact bank, fall inside the boot-loader window or
// tear the AI partition; then (env, or all) cuts every flash change of the
// commands that write the environment on a camera whose copy not in use
// cannot be written. Exit status 0 when every cut either boots an intact
// bank or lies in the boot-loader window and every environment run left
// the copy in use whole, 1 otherwise, 2 on errors.
//
//   upfw-powercut [1g|512m|env|all] [--stride K] [--lanes N] [--work DIR] [--stream]
// (--stream: the image is written into a pipe, `update -a -u -`)
// (scratch cameras under DIR: /dev/shm by default, /tmp without it)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/powercut/powercut_sweep.h"

namespace {

int usage() {
  fprintf(stderr, "usage: upfw-powercut [1g|512m|env|all] [--stride K] [--lanes N] [--work DIR] [--stream]\n");
  return 2;
}

std::string exe_dir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  char *slash = strrchr(buf, '/');
  if (slash != nullptr) *slash = '\0';
  return buf;
}

}  // namespace

int main(int argc, char **argv) {
  powercut::options o;
  o.bin = exe_dir();
  std::string which = "all", work = powercut::default_work();
  for (int i = 1; i < argc; i++) {
    const bool has_value = i + 1 < argc;
    if (strcmp(argv[i], "--stride") == 0 && has_value && atoi(argv[i + 1]) > 0) o.stride = atoi(argv[++i]);
    else if (strcmp(argv[i], "--lanes") == 0 && has_value && atoi(argv[i + 1]) > 0) o.lanes = atoi(argv[++i]);
    else if (strcmp(argv[i], "--work") == 0 && has_value) work = argv[++i];
    else if (strcmp(argv[i], "--stream") == 0) o.stream = true;
    else if (argv[i][0] != '-') which = argv[i];
    else return usage();
  }
  int status = 0, ran = 0;
  for (const powercut::camera &c : powercut::cameras()) {
    if (which != "all" && which != c.name) continue;
    ran++;
    o.work = work + "/upfw-powercut." + std::to_string(getpid()) + "." + c.name;
    powercut::sweep s;
    std::string why;
    if (powercut::run(o, c, &s, &why) != 0) {
      fprintf(stderr, "upfw-powercut: %s: %s\n", c.name, why.c_str());
      return 2;
    }
    powercut::print_report(o, c, s);
    if (s.faults() != 0 || s.not_cut() != 0 || s.complete_status != 0) status = 1;
  }
  if (which == "all" || which == "env") {
    ran++;
    o.work = work + "/upfw-powercut." + std::to_string(getpid()) + ".env";
    powercut::env_sweep s;
    std::string why;
    if (powercut::run_env(o, &s, &why) != 0) {
      fprintf(stderr, "upfw-powercut: env: %s\n", why.c_str());
      return 2;
    }
    powercut::print_env_report(o, s);
    for (const powercut::env_case &c : s.cases)
      if (c.faults() != 0) status = 1;
  }
  return ran == 0 ? usage() : status;
}
