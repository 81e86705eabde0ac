// Fuzz target: arbitrary bytes as an update image, through the listing, the
// CRC-32 verification and the extraction of the update command.
//
// The extraction writes /dev/shm/update, so it works on a throw-away
// simulated camera (a folder in /dev/shm with dev/shm and sim/), never on
// the host's /dev/shm. The sim's shell is answered in-process
// (fuzz/mem_shell.h): none of these steps may start a command, and one
// that tried would stop the run. The tool's console text is sent to
// /dev/null while the operations run; sanitizer reports go to the standard
// error descriptor directly and stay visible.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "image/upfw_image.h"
#include "fuzz/mem_shell.h"
#include "platform/platform.h"
#include "sim/sim.h"

namespace {

std::string g_root;
std::string g_image;
FILE *g_null;

void remove_root(void) {
  for (const char *f : {"/image.bin", "/dev/shm/update", "/dev/shm/update.new", "/sim/trace.log"})
    unlink((g_root + f).c_str());
  for (const char *d : {"/dev/shm", "/dev", "/sim", ""}) rmdir((g_root + d).c_str());
}

void set_up(void) {
  // The image is rewritten for every input: in memory (/dev/shm) that costs
  // no disk writes.
  std::string tmpl = "/dev/shm/upfw-fuzz-image-XXXXXX";
  if (!mkdtemp(&tmpl[0])) abort();
  g_root = tmpl;
  for (const char *d : {"/dev", "/dev/shm", "/sim"}) mkdir((g_root + d).c_str(), 0755);
  atexit(remove_root);
  setenv("UPFW_SIM_ROOT", g_root.c_str(), 1);
  if (plat_init() != 0 || !plat_sim_active() || mem_shell_start() != 0) abort();
  sim_trace_enable(0);
  g_image = g_root + "/image.bin";
  plat_set_literal_path(g_image.c_str());
  g_null = fopen("/dev/null", "w");
  if (!g_null) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_root.empty()) set_up();
  FILE *f = fopen(g_image.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);

  FILE *out = stdout, *err = stderr;
  stdout = g_null;
  stderr = g_null;
  char msg[UPFW_MSG_SIZE];
  upfw_header hdr;
  image_get_header_info(g_image.c_str(), &hdr);
  list_img_info(g_image.c_str());
  check_img_crc(g_image.c_str());
  analysis_img(g_image.c_str(), msg);
  stdout = out;
  stderr = err;

  if (mem_shell_unknown() != 0) abort();  // a step started a command
  unlink((g_root + "/dev/shm/update").c_str());
  return 0;
}
