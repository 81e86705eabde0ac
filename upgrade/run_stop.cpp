// The update run's stop points.
#include "upgrade/run_stop.h"

#include <csignal>
#include <cstdio>

#include "platform/platform.h"
#include "common/result_codes.h"

namespace {

const char *signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
  }
}

}  // namespace

// With no stop requested the caller's result comes back unchanged; otherwise the message says
// whether the switch has already happened and names the bank the camera will boot.
int run_stop_point(int bank, bool switched, int otherwise) {
  const int sig = plat_stop_requested();
  if (sig == 0) return otherwise;
  if (switched)
    fprintf(stderr, "Stopped by %s after the switch: the camera starts bank %d\n", signal_name(sig), bank);
  else
    fprintf(stderr, "Stopped by %s before the switch: the camera still starts bank %d\n", signal_name(sig), bank);
  return RUN_STOPPED;
}
