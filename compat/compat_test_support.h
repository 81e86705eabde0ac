// Test fixtures of the compatibility gate: sim cameras made by upfw-simcam
// (one template per test program, copied for each case), files inside them,
// update image headers and the trace of platform operations.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fwtypes.h"
#include "fwenv/fwenv.h"
#include "image/upfw_image.h"
#include "platform/platform.h"
#include "bank/part_table.h"
#include "tests/support/test_support.h"

namespace compat_fixture {

using ts::read_file;
using ts::write_file;

inline int run(const std::string &command) { return system(command.c_str()); }

// A sim camera in a directory of its own; removed at the end of the case.
struct camera {
  std::string dir;
  std::string path(const std::string &rel) const { return dir + "/" + rel; }
  void put(const std::string &rel, const std::string &content) const { write_file(path(rel), content); }
  void remove(const std::string &rel) const { unlink(path(rel).c_str()); }
  bool exists(const std::string &rel) const { return access(path(rel).c_str(), F_OK) == 0; }
  // Empties the trace and restarts the sim so that it reads the fault list
  // afresh (the loaded environment stays).
  void restart() const {
    if (truncate(path("sim/trace.log").c_str(), 0) != 0) unlink(path("sim/trace.log").c_str());
    plat_init();
  }
};

// A 32-character product code built from a neutral AI-capable one (digit
// "4", AI type "00", no model-specific positions) with `changes` applied:
// pairs of position and character.
inline std::string product_code(std::initializer_list<std::pair<int, char>> changes = {}) {
  std::string code = "TSV6A2B0C1D2E3F4G5H40J1K9L00M0XY";
  for (const auto &c : changes) code[static_cast<size_t>(c.first)] = c.second;
  return code;
}

// The default camera, made once per test program and copied for each case.
// `with_code`: the neutral product code stored as "chipinfo".
inline const std::string &template_camera(bool with_code) {
  static std::string dirs[2];
  std::string &dir = dirs[with_code];
  if (dir.empty()) {
    std::string made = ts::make_temp_dir("upfw-compat-tmpl-");
    if (made.empty()) return dir;
    std::vector<std::string> options = {"--force"};
    if (with_code) options.insert(options.end(), {"--chipinfo", product_code()});
    if (ts::create_camera(made, options).status != 0) return dir;
    dir = made;
    atexit([] {
      for (const std::string &d : dirs)
        if (!d.empty()) ts::remove_tree(d);
    });
  }
  return dir;
}

// Copies the template camera and makes it the platform's sim root with the
// environment loaded. An empty `dir` in the result means it failed.
inline camera open_camera(bool with_code = false) {
  camera cam;
  const std::string &tmpl = template_camera(with_code);
  if (tmpl.empty()) return cam;
  std::string dir = ts::make_temp_dir("upfw-compat-");
  if (dir.empty()) return cam;
  if (ts::run_program({"/bin/cp", "-a", tmpl + "/.", dir + "/"}).status != 0) return cam;
  setenv("UPFW_SIM_ROOT", dir.c_str(), 1);
  plat_init();
  if (hs_env_open() != 0) return cam;
  cam.dir = dir;
  return cam;
}

inline void close_camera(const camera &cam) {
  hs_env_close();
  unsetenv("UPFW_SIM_ROOT");
  plat_init();
  if (!cam.dir.empty()) ts::remove_tree(cam.dir);
}

// Skips the case when this build has no sim; fails it when no camera could
// be made.
#define OPEN_CAMERA_OR_SKIP(cam, ...)                                    \
  UPFW_SKIP_WITHOUT_SIM();                                               \
  compat_fixture::camera cam = compat_fixture::open_camera(__VA_ARGS__); \
  ASSERT_FALSE(cam.dir.empty()) << "no sim camera from upfw-simcam";     \
  struct cam##_closer {                                                  \
    const compat_fixture::camera &c;                                     \
    ~cam##_closer() { compat_fixture::close_camera(c); }                 \
  } cam##_close{cam}

// The partition record text of `part` as the environment stores it.
inline std::string record_text(const char *part, uint32_t ver, uint32_t date) {
  part_info r = {};
  snprintf(r.name, sizeof r.name, "%s", part);
  r.ver = ver;
  r.size = 2048;
  r.date = date;
  char buf[128];
  part_info_format(&r, buf, sizeof buf);
  return buf;
}

// A header as images carry it: every slot named, the fs slot and the boot
// loader slot with a payload of the given version and date.
struct image_layout {
  uint32_t fs_version;
  uint32_t fs_date;
  uint32_t bld_date;  // 0: no boot-loader payload
  uint64_t ai_mask;
};

inline upfw_header make_header(const image_layout &s) {
  upfw_header h;
  memset(&h, 0, sizeof h);
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) snprintf(h.slots[i].name, sizeof h.slots[i].name, "%s", slot_table[i]);
  h.slots[UPFW_FS].offset = 2048;
  h.slots[UPFW_FS].size = 2048;
  h.slots[UPFW_FS].version = s.fs_version;
  h.slots[UPFW_FS].date = s.fs_date;
  if (s.bld_date != 0) {
    h.slots[UPFW_BLD].offset = 4096;
    h.slots[UPFW_BLD].size = 131072;
    h.slots[UPFW_BLD].version = 0x2d070501;
    h.slots[UPFW_BLD].date = s.bld_date;
  }
  h.ai_upfw_val = s.ai_mask;
  return h;
}

// Writes the header (only the header: the gate reads nothing else) to a
// file and returns its path.
inline std::string write_image(const camera &cam, const image_layout &s, size_t length = UPFW_HEADER_SIZE) {
  upfw_header h = make_header(s);
  std::string bytes(UPFW_HEADER_SIZE, '\0');
  image_encode_header(&h, reinterpret_cast<uint8_t *>(&bytes[0]));
  bytes.resize(length, '\0');
  std::string path = cam.path("image.bin");
  write_file(path, bytes);
  plat_set_literal_path(path.c_str());
  return path;
}

// Lines of the sim trace that begin with `prefix` followed by a blank or
// the line end ("sleep" matches every sleep, "sleep 5000" the 5 ms ones).
inline std::vector<std::string> trace_lines(const camera &cam, const std::string &prefix) {
  return ts::trace_lines(cam.dir, prefix, true);
}

inline int trace_count(const camera &cam, const std::string &prefix) { return ts::trace_count(cam.dir, prefix, true); }

// Descriptors of this process open on the camera file `rel`.
inline int fds_open_on(const camera &cam, const std::string &rel) {
  char want[PATH_MAX];
  if (realpath(cam.path(rel).c_str(), want) == nullptr) return 0;
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) {
    char target[PATH_MAX];
    ssize_t len = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    if (strcmp(target, want) == 0) n++;
  }
  closedir(d);
  return n;
}

// Contents of every flash partition, dev/mtd0 to dev/mtd10.
inline std::vector<std::string> flash_snapshot(const camera &cam) {
  std::vector<std::string> parts;
  for (int i = 0; i < PART_COUNT; i++) parts.push_back(read_file(cam.path("dev/mtd" + std::to_string(i))));
  return parts;
}


}  // namespace compat_fixture
