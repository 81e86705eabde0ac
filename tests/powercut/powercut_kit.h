// The pieces both power-cut sweeps share: a sim camera and an update image
// made for the sweep, lanes (copies of the camera put back before every
// cut) and the programs run on them.
#pragma once

#include <string>
#include <vector>

#include "tests/powercut/powercut_sweep.h"

namespace powercut {

// Far more flash changes than any run makes: the run without a cut.
constexpr long NO_CUT = 1000000000L;

// Runs argv with standard output and error thrown away, with `root` as the
// sim root when not empty; the wait status as an exit status, 128 + signal
// when killed, -1 when it did not start. With `input` not empty, the
// program's standard input is a pipe that this file's bytes are written
// into (as far as the program reads them).
int spawn_wait(const std::vector<std::string> &argv, const std::string &root, const std::string &input = "");

// Seconds of a monotonic clock.
double now();

// A sim camera made with upfw-simcam create's options. 0, or -1 with *why.
int make_camera(const std::string &dir, const std::string &create_args, std::string *why);

// The image: both boot-loader builds (each camera takes its own), kernel,
// file system and AI payloads, an update command, and the mask of the
// camera's AI type, in o.work. 0, or -1 with *why.
int make_image(const options &o, std::string *image, std::string *why);

// A lane: its own camera, put back from the template's files before each cut.
struct lane {
  std::string cam;
  std::vector<std::string> names;
  std::vector<std::string> data;
  std::vector<bool> present;
};

// Copies the template camera to cam and keeps the files a run changes.
int open_lane(const std::string &tmpl, const std::string &cam, lane *l, std::string *why);
// Puts the lane's camera back as the template has it.
bool restore(const lane &l);

}  // namespace powercut
