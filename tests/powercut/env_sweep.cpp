// The environment sweep: commands that write the environment, on a camera
// whose environment copy not in use cannot be written, with the power cut
// at each of their flash changes. The write-back writes that copy first;
// when it fails the copy in use must stay whole, so that a cut at any
// moment still leaves the boot loader one valid copy.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/powercut/powercut_kit.h"
#include "tests/powercut/powercut_sweep.h"
#include "tests/support/files.h"

namespace powercut {

namespace {

// The 1 GiB camera with boot counting and its running bank on trial, so
// that a bank switch arms the fallback and --mark-good has a bank to
// confirm; its product code stored, so that an update's first write-back
// is the record of the first partition it wrote (the boot loader).
const char *const kCreateArgs =
    "--uboot-version 0x2d070501 --bootlimit 3 --chipinfo TSV6A2B0C1D2E3F4G5H40J8K9L000MXY";

struct env_run_ctx {
  const options &o;
  const lane &l;
  const std::string &image;
  const std::string &in_use_bytes;  // the template's copy in use
};

std::string device_file(const std::string &cam, int mtd) { return cam + "/dev/mtd" + std::to_string(mtd); }

env_cut run_env_one(const env_run_ctx &x, const env_case &c, const std::vector<std::string> &args, long cut,
                    long *left) {
  env_cut r = {};
  r.cut = cut == NO_CUT ? -1 : static_cast<int>(cut);
  *left = 0;
  const std::string cam = x.l.cam, control = cam + "/sim/power_cut_after", faults = cam + "/sim/faults";
  if (!restore(x.l) || !ts::put_file(faults, c.fault + "\n")) {
    r.status = -1;
    return r;
  }
  ts::put_file(control, std::to_string(cut) + "\n");
  std::vector<std::string> argv = {x.o.bin + "/update"};
  argv.insert(argv.end(), args.begin(), args.end());
  r.status = spawn_wait(argv, cam);
  std::string rest;
  ts::read_whole(control, &rest);
  *left = atol(rest.c_str());
  r.cut_happened = rest.rfind("-1", 0) == 0;
  unlink(control.c_str());
  unlink(faults.c_str());
  std::string bytes;
  r.in_use_untouched = ts::read_whole(device_file(cam, c.in_use), &bytes) && bytes == x.in_use_bytes;
  r.in_use_after = simcam_env_in_use(cam.c_str());
  const char *images[] = {x.image.c_str()};
  simcam_boot_detail(cam.c_str(), images, 1, 1, &r.boot);
  return r;
}

// The copy in use whole and still chosen, and an intact bank started,
// unless the cut fell inside an update's rewrite of the boot loader (the
// boot-loader window of the update's own sweep).
bool env_run_sound(const env_case &c, const env_cut &r) {
  return r.in_use_untouched && r.in_use_after == c.in_use && !r.boot.env_default &&
         (r.boot.status == SIMCAM_BOOTABLE || (c.writes_boot_loader && r.boot.loader == SIMCAM_LOADER_NONE));
}

}  // namespace

int env_case::faults() const {
  int n = !env_run_sound(*this, complete) || complete.status == 0;
  for (const env_cut &r : cuts) n += !env_run_sound(*this, r) || !r.cut_happened;
  return n;
}

int run_env(const options &o, env_sweep *out, std::string *why) {
  const double start = now();
  *out = env_sweep();
  out->create_args = kCreateArgs;
  if (o.stride < 1 || mkdir(o.work.c_str(), 0755) != 0) {
    *why = "cannot make " + o.work;
    return -1;
  }
  const std::string tmpl = o.work + "/template";
  std::string image;
  lane l;
  int rc = make_camera(tmpl, kCreateArgs, why) == 0 && make_image(o, &image, why) == 0 ? 0 : -1;
  if (rc == 0 && spawn_wait({o.bin + "/upfw-env-setvar", tmpl, "upgrade_available", "1"}, "") != 0) {
    *why = "cannot put bank 1 on trial";
    rc = -1;
  }
  const int in_use = rc == 0 ? simcam_env_in_use(tmpl.c_str()) : -1;
  std::string in_use_bytes;
  if (rc == 0 && (in_use < 1 || !ts::read_whole(device_file(tmpl, in_use), &in_use_bytes))) {
    *why = "the template camera has no environment copy in use";
    rc = -1;
  }
  if (rc == 0) rc = open_lane(tmpl, o.work + "/cam", &l, why);
  const struct {
    const char *what;
    std::vector<std::string> args;
  } commands[] = {
      {"a setting (-D 3)", {"-D", "3"}},
      {"a bank switch (-S 2)", {"-S", "2"}},
      {"--mark-good of the bank on trial", {"--mark-good"}},
      {"an update's first partition record (-a -u)", {"-a", "-u", image}},
  };
  const env_run_ctx x = {o, l, image, in_use_bytes};
  for (const auto &cmd : commands) {
    if (rc != 0) break;
    env_case c;
    c.what = cmd.what;
    c.writes_boot_loader = cmd.args[0] == "-a";
    c.in_use = in_use;
    c.fault = "write /dev/mtd" + std::to_string(3 - in_use) + " *";
    long left = 0;
    c.complete = run_env_one(x, c, cmd.args, NO_CUT, &left);
    c.flash_changes = static_cast<int>(NO_CUT - left);
    // Every stride-th cut point, and always the last: the environment is
    // the last thing an update writes before it fails.
    for (long cut = 0; cut < c.flash_changes; cut += o.stride)
      c.cuts.push_back(run_env_one(x, c, cmd.args, cut, &left));
    if (c.flash_changes > 0 && (c.flash_changes - 1) % o.stride != 0)
      c.cuts.push_back(run_env_one(x, c, cmd.args, c.flash_changes - 1, &left));
    out->cases.push_back(c);
  }
  ts::remove_tree(o.work);
  out->seconds = now() - start;
  return rc;
}

void print_env_report(const options &o, const env_sweep &s) {
  printf("== environment write-backs whose first copy cannot be written (upfw-simcam create %s) ==\n",
         s.create_args.c_str());
  for (const env_case &c : s.cases) {
    int sound = 0, window = 0;
    for (const env_cut &r : c.cuts) {
      sound += env_run_sound(c, r) && r.cut_happened;
      window += r.boot.loader == SIMCAM_LOADER_NONE;
    }
    printf("%s, with \"%s\": %d flash changes\n", c.what.c_str(), c.fault.c_str(), c.flash_changes);
    printf("  without a cut: status %d, copy in use /dev/mtd%d %s, boots %s%d\n", c.complete.status, c.in_use,
           c.complete.in_use_untouched ? "untouched" : "CHANGED",
           c.complete.boot.status == SIMCAM_BOOTABLE ? "bank " : "no bank: ", c.complete.boot.bank);
    printf("  cut points tried: %zu (every %d%s and the last); the copy in use whole after: %d (inside the "
           "boot-loader window: %d)\n",
           c.cuts.size(), o.stride, o.stride == 1 ? "st" : "th", sound, window);
  }
  printf("time: %.1f s\n", s.seconds);
  fflush(stdout);
}

}  // namespace powercut
