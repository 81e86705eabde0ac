// The printed report of a power-cut sweep.
#include <cstdio>
#include <cstring>

#include "tests/powercut/powercut_sweep.h"

namespace powercut {

namespace {

// Any loader state other than the three named prints as "not checked"; SIMCAM_LOADER_NONE is the
// state the report treats as the boot-loader window.
const char *loader_word(simcam_loader_state s) {
  switch (s) {
    case SIMCAM_LOADER_OLD: return "old";
    case SIMCAM_LOADER_NEW: return "new";
    case SIMCAM_LOADER_NONE: return "none whole";
    default: return "not checked";
  }
}

// Any AI state other than the four named prints as "unknown".
const char *ai_word(simcam_ai_state s) {
  switch (s) {
    case SIMCAM_AI_OLD: return "old";
    case SIMCAM_AI_NEW: return "new";
    case SIMCAM_AI_ERASED: return "erased";
    case SIMCAM_AI_TORN: return "torn";
    default: return "unknown";
  }
}

}  // namespace

// Every count comes from the sweep's own counting methods over s.cuts, so the totals agree with
// the checks the sweep makes.
void print_report(const options &o, const camera &c, const sweep &s) {
  printf("== %s (upfw-simcam create %s) ==\n", c.title, c.create_args);
  printf("update -a -u%s of an image with boot loaders (bld, bld2), kernel, file system and AI: %d flash changes\n",
         o.stream ? " - (from a pipe)" : "", s.flash_changes);
  printf("without a cut: status %d, boots %s%d, boot loader %s, AI %s\n", s.complete_status,
         s.complete_boot.status == SIMCAM_BOOTABLE ? "bank " : "no bank: ", s.complete_boot.bank,
         loader_word(s.complete_boot.loader), ai_word(s.complete_boot.ai));
  printf("cut points tried:                    %zu (every %d%s and the last, %d lanes)\n", s.cuts.size(), o.stride,
         o.stride == 1 ? "st" : "th", o.lanes);
  printf("boots an intact bank:                %d (old bank 1: %d, new bank 2: %d)\n", s.intact(), s.on_bank(1),
         s.on_bank(2));
  // Both ends stay -1 when no cut fell in the window, and the range is then left out. Cuts arrive
  // sorted by cut number, so cuts 40, 41 and 45 print "40..45".
  int first = -1, last = -1, elsewhere = 0;
  for (const cut_result &r : s.cuts) {
    if (r.boot.loader != SIMCAM_LOADER_NONE) continue;
    if (first < 0) first = r.cut;
    last = r.cut;
    // A window cut with an empty cut_dev (no power_cut line found in the trace) also counts as
    // elsewhere.
    elsewhere += strcmp(r.cut_dev, boot_loader_dev()) != 0;
  }
  printf("inside the boot-loader window:       %d", s.window());
  if (first >= 0) printf(" (cut points %d..%d; cut outside %s: %d)", first, last, boot_loader_dev(), elsewhere);
  printf("\n");
  printf("AI partition torn:                   %d (erased %d, new %d, old %d, unknown %d)\n", s.ai(SIMCAM_AI_TORN),
         s.ai(SIMCAM_AI_ERASED), s.ai(SIMCAM_AI_NEW), s.ai(SIMCAM_AI_OLD), s.ai(SIMCAM_AI_UNKNOWN));
  printf("not bootable outside the window:     %d\n", s.faults());
  // A run counts here when the cut did not happen or the tool did not end by SIGKILL, that is with
  // a status other than 137.
  printf("cuts that did not stop the tool:     %d\n", s.not_cut());
  printf("time: %.1f s\n", s.seconds);
  fflush(stdout);
}

}  // namespace powercut
