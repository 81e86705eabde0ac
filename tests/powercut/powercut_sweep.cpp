// The power-cut sweep: one template camera and one image per camera kind;
// each lane (a child process with its own copy of the camera) puts the
// camera's flash and the files the update and the boot change back as the
// template has them, sets sim/power_cut_after, runs `update -a -u` (of the
// image file, or of the image written into a pipe: `-u -`), and
// boots the camera in-process with the sim camera library.
#include "tests/powercut/powercut_sweep.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/powercut/powercut_kit.h"
#include "tests/support/files.h"

namespace powercut {

namespace {

// The operation and device of the trace line the power went in.
void find_cut_line(const std::string &cam, cut_result *r) {
  std::string trace;
  r->cut_op[0] = r->cut_dev[0] = '\0';
  if (!ts::read_whole(cam + "/sim/trace.log", &trace)) return;
  const size_t at = trace.rfind(" power_cut\n");
  if (at == std::string::npos) return;
  const size_t nl = trace.rfind('\n', at);
  const size_t start = nl == std::string::npos ? 0 : nl + 1;
  const std::string line = trace.substr(start, at - start);
  sscanf(line.c_str(), "%15s %31s", r->cut_op, r->cut_dev);
}

// One update run with the power cut after `cut` flash changes (NO_CUT: none),
// then one boot. The flash changes left uncounted go to *left.
cut_result run_one(const options &o, const lane &l, const std::string &image, long cut, long *left) {
  cut_result r = {};
  r.cut = static_cast<int>(cut);
  *left = 0;
  if (!restore(l)) {
    r.update_status = -1;  // counts as a cut that did not happen
    return r;
  }
  const std::string control = l.cam + "/sim/power_cut_after";
  ts::put_file(control, std::to_string(cut) + "\n");
  r.update_status = o.stream ? spawn_wait({o.bin + "/update", "-a", "-u", "-"}, l.cam, image)
                             : spawn_wait({o.bin + "/update", "-a", "-u", image}, l.cam);
  std::string rest;
  ts::read_whole(control, &rest);
  *left = atol(rest.c_str());
  r.cut_happened = rest.rfind("-1", 0) == 0;
  if (r.cut_happened) find_cut_line(l.cam, &r);
  // The boot's own bootcount save must not be cut.
  unlink(control.c_str());
  const char *images[] = {image.c_str()};
  simcam_boot_detail(l.cam.c_str(), images, 1, 1, &r.boot);
  return r;
}

// A lane's child: cuts index, index + lanes, ... of `cuts`, results to a file.
void lane_child(const options &o, const lane &l, const std::string &image, const std::vector<long> &cuts,
                int index, const std::string &results) {
  FILE *f = fopen(results.c_str(), "wb");
  if (f == nullptr) _exit(3);
  for (size_t i = static_cast<size_t>(index); i < cuts.size(); i += static_cast<size_t>(o.lanes)) {
    long left = 0;
    const cut_result r = run_one(o, l, image, cuts[i], &left);
    fwrite(&r, sizeof r, 1, f);
  }
  _exit(fclose(f) == 0 ? 0 : 3);
}

std::string results_path(const options &o, int lane) { return o.work + "/lane" + std::to_string(lane) + ".results"; }

int run_lanes(const options &o, const std::vector<lane> &lanes, const std::string &image,
              const std::vector<long> &cuts, sweep *out, std::string *why) {
  std::vector<pid_t> pids;
  for (int i = 0; i < o.lanes; i++) {
    const std::string results = results_path(o, i);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) lane_child(o, lanes[static_cast<size_t>(i)], image, cuts, i, results);
    if (pid < 0) {
      *why = "fork failed";
      break;
    }
    pids.push_back(pid);
  }
  int rc = static_cast<int>(pids.size()) == o.lanes ? 0 : -1;
  for (size_t i = 0; i < pids.size(); i++) {
    int st = 0;
    while (waitpid(pids[i], &st, 0) < 0) {
    }
    std::string data;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 ||
        !ts::read_whole(results_path(o, static_cast<int>(i)), &data)) {
      *why = "lane " + std::to_string(i) + " failed";
      rc = -1;
      continue;
    }
    for (size_t at = 0; at + sizeof(cut_result) <= data.size(); at += sizeof(cut_result)) {
      cut_result r;
      memcpy(&r, data.data() + at, sizeof r);
      out->cuts.push_back(r);
    }
  }
  std::vector<cut_result> &c = out->cuts;
  std::sort(c.begin(), c.end(), [](const cut_result &a, const cut_result &b) { return a.cut < b.cut; });
  return rc;
}

}  // namespace

const std::vector<camera> &cameras() {
  static const std::vector<camera> all = {
      {"1g", "1 GiB camera", "--uboot-version 0x2d070501"},
      {"512m", "512 MiB camera", "--uboot-version 0x2d070301"},
  };
  return all;
}

std::string default_work() {
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return "/tmp";
}

const char *boot_loader_dev() { return "/dev/mtd0"; }
const char *ai_dev() { return "/dev/mtd10"; }

namespace {

template <typename Pred>
int count_cuts(const std::vector<cut_result> &cuts, Pred pred) {
  return static_cast<int>(std::count_if(cuts.begin(), cuts.end(), pred));
}

}  // namespace

int sweep::intact() const {
  return count_cuts(cuts, [](const cut_result &r) { return r.boot.status == SIMCAM_BOOTABLE; });
}

int sweep::on_bank(int bank) const {
  return count_cuts(cuts,
                    [bank](const cut_result &r) { return r.boot.status == SIMCAM_BOOTABLE && r.boot.bank == bank; });
}

int sweep::window() const {
  return count_cuts(cuts, [](const cut_result &r) { return r.boot.loader == SIMCAM_LOADER_NONE; });
}

int sweep::ai(simcam_ai_state s) const {
  return count_cuts(cuts, [s](const cut_result &r) { return r.boot.ai == s; });
}

int sweep::faults() const {
  return count_cuts(cuts, [](const cut_result &r) {
    return r.boot.status != SIMCAM_BOOTABLE && r.boot.loader != SIMCAM_LOADER_NONE;
  });
}

int sweep::not_cut() const {
  return count_cuts(cuts, [](const cut_result &r) { return !r.cut_happened || r.update_status != 128 + SIGKILL; });
}

int run(const options &o, const camera &c, sweep *out, std::string *why) {
  const double start = now();
  *out = sweep();
  if (o.stride < 1 || o.lanes < 1 || mkdir(o.work.c_str(), 0755) != 0) {
    *why = "cannot make " + o.work;
    return -1;
  }
  const std::string tmpl = o.work + "/template";
  std::vector<lane> lanes(static_cast<size_t>(o.lanes));
  int rc = make_camera(tmpl, c.create_args, why) == 0 && make_image(o, &out->image, why) == 0 ? 0 : -1;
  for (int i = 0; rc == 0 && i < o.lanes; i++)
    rc = open_lane(tmpl, o.work + "/cam" + std::to_string(i), &lanes[static_cast<size_t>(i)], why);
  if (rc == 0) {
    // The whole update once: its count of flash changes and where it ends.
    long left = 0;
    const cut_result whole = run_one(o, lanes[0], out->image, NO_CUT, &left);
    out->complete_status = whole.update_status;
    out->complete_boot = whole.boot;
    out->flash_changes = static_cast<int>(NO_CUT - left);
    std::vector<long> cuts;
    for (long cut = 0; cut < out->flash_changes; cut += o.stride) cuts.push_back(cut);
    // The last change, inside the closing write-back of the boot settings,
    // is always tried: the cuts after the bank switch are few.
    if (!cuts.empty() && cuts.back() != out->flash_changes - 1) cuts.push_back(out->flash_changes - 1);
    rc = run_lanes(o, lanes, out->image, cuts, out, why);
  }
  ts::remove_tree(o.work);
  out->seconds = now() - start;
  return rc;
}

}  // namespace powercut
