// The bad-input catalogue: a table of malformed inputs, each run against
// bin/update on a copy of one sim camera, with what the tool must answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace catalogue {

// Input classes; the totals are printed per class.
enum input_class {
  CLASS_CUT,          // images cut at many lengths
  CLASS_HEADER,       // header offsets and sizes that overflow or point past the end, odd header words
  CLASS_ZERO,         // zero-size payloads
  CLASS_NAME,         // slot names without terminators
  CLASS_RANDOM,       // random bytes as the image
  CLASS_FILE_KIND,    // a directory, FIFO, link or device as the image
  CLASS_CMDLINE,      // odd command lines
  CLASS_ENV,          // environment copies with valid CRCs and hostile contents
  CLASS_CAMERA_FILE,  // missing or odd camera files
  CLASS_COUNT,
};

extern const char *const class_names[CLASS_COUNT];

// What the case may do to the camera's flash (dev/mtd*).
enum flash_rule {
  FLASH_SAME,  // refused before writing: every flash file as it was
  FLASH_ENV,   // only the boot environment (mtd1, mtd2) may change: a setting, or the gate storing chipinfo
  FLASH_ANY,   // an update or setting that goes ahead
};

// One case's files. The tool runs in `dir` with UPFW_SIM_ROOT=root.
struct case_files {
  std::string root;  // the case's own copy of the sim camera
  std::string dir;   // the case's scratch directory
  std::string img() const { return dir + "/img"; }
};

struct row {
  input_class klass;
  std::string name;
  std::function<void(const case_files &)> setup;  // empty: nothing to prepare
  // Arguments after the program name: "IMG" stands for the case's image
  // (dir/img), "GOOD" for the valid image.
  std::vector<std::string> args;
  int status;          // expected exit status
  std::string expect;  // must appear in standard output or error; required for a refusal
  flash_rule flash;
};

// Where the valid image keeps its payloads (header offsets and sizes).
struct good_image {
  std::string path;
  std::string bytes;
  uint32_t offset[7];
  uint32_t size[7];
};

// The whole table, built around the valid image.
std::vector<row> catalogue_rows(const good_image &good);

}  // namespace catalogue
