// Fuzz target for the partition records and the other variables read back
// from the boot environment: the record text form, the partition table
// built from the environment, the boot-counting state, the bank editor and
// the listings that print the records, on a small sim camera.
//
// Input: byte 0 holds the running bank (bits 0-1: 0 none, 1, 2, 3 none),
// the bank switch's choices (bit 2: the bank to boot, bits 3-4: the bank
// bootargs must name, modulo 3, bit 5: default bootargs) and which listings
// print the records (bit 6: `-v`, bit 7: `--show --json`; each reads the
// whole table again, so they run on the inputs that ask for them); the rest
// is cut at NUL bytes into the environment's entries ("name=value" each),
// put in memory as the loaded environment (nothing is written back).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bank/boot_bank.h"
#include "bank/boot_count.h"
#include "bank/part_table.h"
#include "cli/cli.h"
#include "fuzz/parsers_support.h"
#include "upgrade/update_run.h"

namespace {

// A record whose name is a word that fits its field comes back whole from
// its text form. An all-zero record (no variable, or a text that did not
// scan) gives the same text every time: it is left out.
void check_round_trip(const part_info &r) {
  static const part_info zero = {};
  if (memcmp(&r, &zero, sizeof r) == 0) return;
  const size_t len = strnlen(r.name, sizeof r.name);
  if (len == sizeof r.name) abort();  // the parser always terminates the name
  char text[128];
  part_info_format(&r, text, sizeof text);
  part_info again;
  part_info_parse(text, &again);
  if (len == 0) return;  // no name: the scan stops at once
  if (strcmp(again.name, r.name) != 0 || again.ver != r.ver || again.size != r.size || again.date != r.date)
    abort();
  const int index = part_index_of(r.name, sizeof r.name);
  if (index < -1 || index >= PART_COUNT) abort();
}

void check_bank_edits(const ptb &table, uint8_t choice, int cur) {
  ptb t = table;
  const bank_switch sw = {1 + (choice & 1), ((choice >> 1) & 3) % 3, (choice & 8) != 0};
  boot_bank_edit(&t, sw);
  if (t.bootargs[sizeof t.bootargs - 1] != '\0' || t.bootcmd[sizeof t.bootcmd - 1] != '\0') abort();
  t = table;
  switch_boot_bank(&t, cur);
  cut_static_ip(t.bootargs);
  if (strnlen(t.bootargs, sizeof t.bootargs) == sizeof t.bootargs) abort();
  bank_named(table.bootargs, "=fs");
  bank_named(table.bootcmd, "ker");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fz::quiet out;
  static fz::sim_root cam;
  if (!cam.ready) abort();
  if (size < 1) return 0;
  const int cur = (data[0] & 3) == 1 ? 1 : (data[0] & 3) == 2 ? 2 : -1;
  fz::set_env(fz::words(data + 1, size - 1));

  out.begin();
  ptb table;
  if (flprog_get_part_table(&table) != 0) abort();
  for (const part_info &r : table.records) check_round_trip(r);
  if (table.bootargs[sizeof table.bootargs - 1] != '\0' || table.bootcmd[sizeof table.bootcmd - 1] != '\0') abort();
  check_bank_edits(table, static_cast<uint8_t>(data[0] >> 2), cur);

  boot_count_state state;
  boot_count_read(&state);
  char line[256];
  boot_count_show_line(line, sizeof line);
  if (strnlen(line, sizeof line) == sizeof line) abort();
  boot_fallback fallback;
  if (boot_count_fallback_due(cur, &fallback)) {
    if (fallback.back_on_bank != cur) abort();
    boot_fallback_line(fallback.failed_bank, fallback.failed_boots, fallback.back_on_bank, line, sizeof line);
  }
  if (data[0] & 0x40) cmd_version();
  if (data[0] & 0x80) cmd_show_json();
  out.end();
  return 0;
}
