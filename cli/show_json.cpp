// --show --json: the installed partitions, the running bank, the boot
// settings and the environment copy in use, as one JSON document; beside
// them the stored keys when the store holds any entry, and the fallback state
// when boot counting is on.
#include <cstdio>
#include <cstring>

#include "bank/boot_bank.h"
#include "bank/part_table.h"
#include "cli/cli.h"
#include "cli/floor_report.h"
#include "cli/json_facts.h"
#include "common/fwwords.h"
#include "fwenv/fwenv.h"

// Writes the version as an object holding both the formatted text and the raw word, so a reader
// can take either one without parsing the other.
void json_version(json_out *j, const char *key, uint32_t version) {
  char text[VER_TEXT_SIZE];
  ver_format(version, text, sizeof(text));
  json_open_object(j, key);
  json_string(j, "text", text);
  json_uint(j, "word", version);
  json_close(j);
}

void json_date(json_out *j, const char *key, uint32_t date) {
  char text[DATE_TEXT_SIZE];
  date_format(date, text, sizeof(text));
  json_open_object(j, key);
  json_string(j, "text", text);
  json_uint(j, "word", date);
  json_close(j);
}

// The name is passed with its array size as the bound, so a name field filled to its end still has
// a limit on how much is read.
void json_record(json_out *j, const char *key, const part_info &r) {
  json_open_object(j, key);
  json_string_n(j, "name", r.name, sizeof(r.name));
  json_uint(j, "size", r.size);
  json_version(j, "version", r.ver);
  json_date(j, "date", r.date);
  json_close(j);
}

// Only banks 1 and 2 are written as numbers; any other value from get_current_fs goes to
// json_string with nullptr instead.
void json_running_bank(json_out *j, int bank) {
  if (bank == 1 || bank == 2)
    json_int(j, "running_bank", bank);
  else
    json_string(j, "running_bank", nullptr);
}

// Nothing is written when the store has no entry. The array lists keys.count usable keys, while
// entries counts every entry, so a store whose entries were all left out gives an empty array
// beside its refusal text.
void json_keys(json_out *j, const trust_keys &keys) {
  if (keys.entries == 0) return;
  json_open_array(j, "keys");
  for (size_t i = 0; i < keys.count; i++) {
    char id[SIG_KEY_ID_TEXT_SIZE];
    sig_key_id_text(keys.keys[i].id, id);
    json_string(j, nullptr, id);
  }
  json_close(j);
  if (keys.refusal[0] != '\0') json_string(j, "key_store_refuses", keys.refusal);
}

void json_boot_counting(json_out *j, const boot_count_state &s) {
  json_open_object(j, "fallback");
  json_int(j, "bootlimit", s.limit);
  json_int(j, "bootcount", s.count);
  json_bool(j, "upgrade_available", s.pending);
  // trial_bank is given as a number only while an upgrade is pending and the bank is 1 or 2.
  if (s.pending && (s.trial_bank == 1 || s.trial_bank == 2))
    json_int(j, "trial_bank", s.trial_bank);
  else
    json_string(j, "trial_bank", nullptr);
  json_close(j);
}

namespace {

const char *scheme_name(env_flag_scheme s) {
  switch (s) {
    case ENV_SCHEME_BOOLEAN: return "boolean";
    case ENV_SCHEME_INCREMENTAL: return "incremental";
    default: return "none";
  }
}

void json_environment(json_out *j) {
  json_open_object(j, "environment");
  env_copy_info info;
  // If the copy information cannot be read, the object holds only "loaded": false.
  if (hs_env_copy_info(&info) == 0) {
    json_int(j, "copy", info.copy);
    json_string(j, "device", info.path);
    json_uint(j, "flags", info.flags);
    json_string(j, "scheme", scheme_name(info.scheme));
    json_bool(j, "defaulted", hs_env_defaulted() == 1);
  } else {
    json_bool(j, "loaded", false);
  }
  json_close(j);
}

}  // namespace

// The table is zeroed first so that if flprog_get_part_table fails (negative result), no partition
// is listed and bootargs and bootcmd come from zeroed arrays. The "partitions" array is still
// opened and closed, so it comes out empty rather than missing.
int cmd_show_json(void) {
  ptb t;
  memset(&t, 0, sizeof(t));
  const int table = flprog_get_part_table(&t);
  json_out j;
  json_start(&j, stdout);
  json_open_object(&j, nullptr);
  json_string(&j, "tool_version", upfw_show_version);
  json_running_bank(&j, get_current_fs());
  // The partitions --show lists: those whose record has a size.
  json_open_array(&j, "partitions");
  for (const part_info &r : t.records)
    if (table >= 0 && r.size != 0) json_record(&j, nullptr, r);
  json_close(&j);
  json_open_object(&j, "boot");
  json_string_n(&j, "bootargs", t.bootargs, sizeof(t.bootargs));
  json_string_n(&j, "bootcmd", t.bootcmd, sizeof(t.bootcmd));
  json_string(&j, "bootdelay", hs_getenv("bootdelay"));
  json_close(&j);
  json_environment(&j);
  trust_keys keys;
  trust_load_keys(&keys);
  json_keys(&j, keys);
  boot_count_state counting;
  if (boot_count_read(&counting)) json_boot_counting(&j, counting);
  floor_facts floor;
  // The same entry count decides both whether keys are written and what the floor facts read.
  floor_facts_read(&floor, keys.entries > 0);
  json_security_floor(&j, floor);
  json_close(&j);
  return json_finish(&j);
}
