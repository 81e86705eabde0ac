// The sim camera's boot counting at power-on, as U-Boot counts with the
// count kept in the environment (docs/fallback.md lists the rules and
// where they are documented):
// - "upgrade_available", "bootlimit" and "bootcount" are read as the boot
//   loader reads numbers: the leading decimal digits, in 32 bits;
// - only while "upgrade_available" is not 0 is a bank on trial: the stored
//   count is read, one is added and the environment is saved; otherwise the
//   stored count is neither read nor changed and the boot counts as the
//   first, which never exceeds a limit;
// - "altbootcmd" runs when the count exceeds a "bootlimit" that is not 0;
// - the save writes ONE environment copy, the one not loaded, which becomes
//   the copy in use, so that saves alternate between the two copies as
//   U-Boot's redundant save does. It is flash traffic of the camera: traced,
//   and a power cut may strike it.
#include <cstdio>

#include "bank/boot_count.h"
#include "fwenv/fwenv.h"
#include "sim/sim.h"
#include "tools/simcam/simcam_loader.h"

namespace {

uint32_t env_value(const char *name) {
  const char *text = hs_getenv(name);
  return text == nullptr ? 0 : boot_env_number(text);
}

// Saves the new count as the boot loader does. 0, or -1 when not saved.
int save_count(uint32_t count) {
  char text[16];
  snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(count));
  const int was = sim_trace_enable(1);
  const int rc = hs_setenv_alternate("bootcount", text);
  sim_trace_enable(was);
  return rc;
}

}  // namespace

namespace simcam {

void loader_count_boot(loader_run *r) {
  const uint32_t limit = env_value("bootlimit");
  r->on_trial = env_value("upgrade_available") != 0;
  const uint32_t count = (r->on_trial ? env_value("bootcount") : 0) + 1u;  // 32 bits, as on the camera
  if (r->on_trial && save_count(count) != 0) r->save_failed = true;
  r->bootlimit = static_cast<long>(limit);
  r->bootcount = static_cast<long>(count);
  r->alt = limit != 0 && count > limit;
}

}  // namespace simcam
