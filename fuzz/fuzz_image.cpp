// Fuzz target: arbitrary bytes as an update image, through the listing, the
// CRC-32 verification and the extraction of the update command.
//
// The extraction writes /dev/shm/update and runs chmod, so it works on a
// throw-away simulated camera (a temp directory with dev/shm and bin/),
// never on the host's /dev/shm. The tool's console text is sent to
// /dev/null while the operations run; sanitizer reports go to the
// standard error descriptor directly and stay visible.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "image/upfw_image.h"
#include "platform/platform.h"
#include "platform/sim.h"

namespace {

std::string g_root;
std::string g_image;
FILE *g_null;

void link_host_program(const char *name) {
  for (const char *dir : {"/bin/", "/usr/bin/"}) {
    std::string host = std::string(dir) + name;
    if (access(host.c_str(), X_OK) == 0) {
      symlink(host.c_str(), (g_root + "/bin/" + name).c_str());
      return;
    }
  }
}

void set_up(void) {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/upfw-fuzz-image-XXXXXX";
  if (!mkdtemp(&tmpl[0])) abort();
  g_root = tmpl;
  for (const char *d : {"/dev", "/dev/shm", "/bin", "/sim"}) mkdir((g_root + d).c_str(), 0755);
  link_host_program("sh");
  link_host_program("chmod");
  setenv("UPFW_SIM_ROOT", g_root.c_str(), 1);
  if (plat_init() != 0 || !plat_sim_active()) abort();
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

  // Keep the sim root small over millions of runs.
  unlink((g_root + "/sim/trace.log").c_str());
  unlink((g_root + "/dev/shm/update").c_str());
  return 0;
}
