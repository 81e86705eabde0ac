// The camera's facts as JSON members, shared by --show --json and
// --check --json.
#pragma once

#include <cstdint>

#include "bank/boot_count.h"
#include "bank/part_table.h"
#include "cli/json_out.h"
#include "trust/key_store.h"

// "version": "l.m.v.b" and "version_word": n.
void json_version(json_out *j, const char *key, uint32_t version);
// "date": "y/m/d" and "date_word": n.
void json_date(json_out *j, const char *key, uint32_t date);
// One partition record as an object: name, size, version, date.
void json_record(json_out *j, const char *key, const part_info &r);
// "running_bank": 1, 2 or null when the kernel command line names neither.
void json_running_bank(json_out *j, int bank);
// "keys": the ids of the usable stored keys, and "key_store_refuses" with
// the reason when the store refuses every image; nothing when the store
// holds no entry.
void json_keys(json_out *j, const trust_keys &keys);
// "fallback": bootlimit, bootcount, upgrade_available and the bank on trial
// (null when nothing is on trial), for a camera with boot counting on.
void json_boot_counting(json_out *j, const boot_count_state &s);
