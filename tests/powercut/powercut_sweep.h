// Power cuts over a whole camera update: `update -a -u` of an image with boot
// loader, kernel, file system and AI payloads is cut at every (or every
// k-th) flash-changing operation on a sim camera, and after each cut the
// simulated boot tells what the camera would do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/simcam/simcam.h"

namespace powercut {

// A camera the sweep runs on.
struct camera {
  const char *name;         // "1g", "512m"
  const char *title;        // "1 GiB camera"
  const char *create_args;  // upfw-simcam create options
};

// The cameras of the sweep: the 1 GiB and the 512 MiB boot loader builds.
const std::vector<camera> &cameras();

struct options {
  int stride = 1;     // try every stride-th cut point, and the last one
  int lanes = 2;      // cameras cut in parallel (processes)
  std::string bin;    // folder of update, upfw-pack and the stand-in
  std::string work;   // scratch folder (made, and removed afterwards)
  bool stream = false;  // the image from a pipe (`update -a -u -`) instead of a file
};

// What one cut left.
struct cut_result {
  int cut;                    // flash changes done before the power went
  int update_status;          // 128 + signal when the tool was killed
  bool cut_happened;          // sim/power_cut_after read -1 afterwards
  char cut_op[16];            // operation the power went in ("write", "erase")
  char cut_dev[32];           // its device ("/dev/mtd0"); empty when not found
  simcam_boot_report boot;    // the simulated boot afterwards
};

struct sweep {
  std::string image;          // the image installed (in the scratch folder, gone afterwards)
  int flash_changes = 0;      // flash-changing operations of the whole update
  int complete_status = -1;   // status of the update without a cut
  simcam_boot_report complete_boot = {};  // the boot after it
  std::vector<cut_result> cuts;
  double seconds = 0;

  // Tallies of the cuts.
  int intact() const;         // the camera boots an intact bank
  int on_bank(int bank) const;
  int window() const;         // no whole boot loader left
  int ai(simcam_ai_state s) const;
  int faults() const;         // neither an intact bank nor inside the window
  int not_cut() const;        // the tool was not killed by the cut
};

// Device node of the sim camera's boot loader and AI partitions.
const char *boot_loader_dev();
const char *ai_dev();

// A scratch folder on a RAM file system where there is one (/dev/shm): the
// camera's syncs then cost nothing. /tmp otherwise.
std::string default_work();

// Runs the sweep on one camera. 0, or -1 with the reason in *why.
int run(const options &o, const camera &c, sweep *out, std::string *why);

// Prints the report of one camera's sweep.
void print_report(const options &o, const camera &c, const sweep &s);

// ---- environment write-backs whose first copy cannot be written ----------------
//
// A command of the tool that writes the environment, run on a camera where
// every write to the environment copy NOT in use fails (sim/faults), once
// without a cut and then with the power cut at each of its flash changes:
// the copy in use must stay as it was, the command must fail, and after
// every cut the boot loader must find a valid copy and start an intact bank.

// What one run (with or without a cut) left.
struct env_cut {
  int cut;                  // flash changes before the cut; -1: the run without a cut
  bool cut_happened;        // sim/power_cut_after read -1 afterwards
  int status;               // the tool's exit status (128 + signal when killed)
  bool in_use_untouched;    // the copy in use holds every byte it held before
  int in_use_after;         // simcam_env_in_use afterwards
  simcam_boot_report boot;  // the simulated boot afterwards
};

struct env_case {
  std::string what;         // the command, in words
  std::string fault;        // the line of sim/faults
  int flash_changes = 0;    // of the run without a cut
  env_cut complete = {};
  std::vector<env_cut> cuts;
  int in_use = 0;           // the copy in use before the run (1 or 2)
  bool writes_boot_loader = false;  // an update: its cuts may fall in the boot-loader window
  // Runs (the complete one included) that left the copy in use changed, no
  // valid copy, or a camera that does not start an intact bank outside the
  // boot-loader window of an update.
  int faults() const;
};

struct env_sweep {
  std::string create_args;  // upfw-simcam create options of the camera
  std::vector<env_case> cases;
  double seconds = 0;
};

// Runs the environment sweep on the 1 GiB camera with boot counting.
// 0, or -1 with the reason in *why.
int run_env(const options &o, env_sweep *out, std::string *why);

void print_env_report(const options &o, const env_sweep &s);

}  // namespace powercut
