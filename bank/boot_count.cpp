// Boot counting: arming the fallback at a bank switch, confirming a good
// boot or recording the boot loader's return to the old bank, and the state
// line of --show.
#include "bank/boot_count.h"

#include <cstdio>
#include <cstring>

#include "bank/boot_bank.h"
#include "bank/fallback_command.h"
#include "bank/security_floor.h"
#include "common/strbuf.h"
#include "fwenv/fwenv.h"

namespace {

// The variable as the boot loader reads it (boot_env_number); 0 when absent.
uint32_t env_number(const char *name) {
  const char *text = hs_getenv(name);
  return text == nullptr ? 0 : boot_env_number(text);
}

// The boot command that starts the bank the camera runs now: its boot
// arguments set again, then its own boot command (bank/fallback_command.h).
// While a trial is pending and bootargs names a bank other than the running
// one (a switch not booted yet, a fallback not recorded yet) the settings
// in the environment are not the running bank's: the armed command then
// stays as it is, unless `may_keep` is false (the fallback will have been
// recorded first). 0, or -1 with the line to show in `why`.
int fallback_command(char *buf, size_t size, bool may_keep, char *why, size_t why_size) {
  const char *alt = hs_getenv("altbootcmd");
  boot_count_state s;
  boot_count_read(&s);
  if (may_keep && s.pending && alt != nullptr && *alt != '\0' && s.trial_bank != get_current_fs()) {
    str_copy(buf, size, alt);
    return 0;
  }
  const char *args = hs_getenv("bootargs");
  const char *cmd = hs_getenv("bootcmd");
  return fallback_command_text(args ? args : "", cmd ? cmd : "", buf, size, why, why_size);
}

// Room for both settings with their terminators and the fallback command.
constexpr size_t FALLBACK_SIZE = sizeof(ptb::bootargs) + sizeof(ptb::bootcmd) + 32;

}  // namespace

uint32_t boot_env_number(const char *text) {
  uint32_t v = 0;
  for (; *text >= '0' && *text <= '9'; text++) v = v * 10u + static_cast<uint32_t>(*text - '0');
  return v;
}

bool boot_count_read(boot_count_state *s) {
  s->limit = env_number("bootlimit");
  s->pending = env_number("upgrade_available") != 0;
  s->count = env_number("bootcount");
  const char *args = hs_getenv("bootargs");
  s->trial_bank = args ? bank_named(args, "=fs") : -1;
  return s->limit != 0;
}

int boot_count_switch_check(bool fallback_recorded) {
  boot_count_state s;
  if (!boot_count_read(&s)) return 0;
  char alt[FALLBACK_SIZE], why[256];
  if (fallback_command(alt, sizeof(alt), !fallback_recorded, why, sizeof(why)) == 0) return 0;
  fflush(stdout);
  fputs(why, stderr);
  return -1;
}

int boot_count_switch(const ptb *t, uint32_t security_version) {
  char alt[FALLBACK_SIZE], why[256];
  if (fallback_command(alt, sizeof(alt), true, why, sizeof(why)) != 0) {
    fflush(stdout);
    fputs(why, stderr);
    return -1;
  }
  char args[sizeof(t->bootargs)], cmd[sizeof(t->bootcmd)];
  str_copy(args, sizeof(args), t->bootargs);
  str_copy(cmd, sizeof(cmd), t->bootcmd);
  const char *names[] = {"bootargs", "bootcmd", "altbootcmd", "upgrade_available", "bootcount", bank_incomplete_var};
  const char *values[] = {args, cmd, alt, "1", "0", nullptr};
  char marks[8];
  const bool unmark = bank_unmarked_value(bank_named(args, "=fs"), marks, sizeof marks, &values[5]);
  return security_floor_write_back(FLOOR_SWITCH_TRIAL, security_version, names, values, unmark ? 6 : 5);
}

namespace {

// The boot settings pointed back at the running bank `cur`, as the fallback
// record writes them. false when bootargs or bootcmd names no bank.
// A boot setting as long as its field or longer would be written back cut
// short, leaving a camera that cannot boot: such settings are never
// rewritten (the update run refuses them the same way).
bool settings_fit(void) {
  const char *args = hs_getenv("bootargs");
  const char *cmd = hs_getenv("bootcmd");
  return (!args || strlen(args) < sizeof(ptb::bootargs)) && (!cmd || strlen(cmd) < sizeof(ptb::bootcmd));
}

bool fallback_settings(int cur, ptb *t) {
  flprog_get_part_table(t);
  const bank_edit e = boot_bank_edit(t, {cur, 0, false});
  return e.fs == BANK_MARK_SET && e.ker == BANK_MARK_SET;
}

// The boots that ran the bank on trial: those the count reached up to the
// limit. The boot that ran the fallback command was counted too, and so
// was every later one that came up on the old bank without the record
// being written (a power cut during it): none of them tried the new bank.
long failed_boots(const boot_count_state &s) {
  const uint32_t tried = s.count > 0 ? s.count - 1 : 0;
  return static_cast<long>(tried < s.limit ? tried : s.limit);
}

}  // namespace

bool boot_count_fallback_due(int cur, boot_fallback *f) {
  boot_count_state s;
  if (!boot_count_read(&s) || !s.pending || (cur != 1 && cur != 2) || cur == s.trial_bank) return false;
  if (bank_incomplete(cur) || !settings_fit() || !fallback_settings(cur, &f->settings)) return false;
  f->failed_bank = s.trial_bank;
  f->back_on_bank = cur;
  f->failed_boots = failed_boots(s);
  return true;
}

int boot_count_settle(int cur, bool may_confirm, char *line, size_t size) {
  line[0] = '\0';
  boot_count_state s;
  if (!boot_count_read(&s) || !s.pending) return SETTLE_NOTHING;
  if (cur != 1 && cur != 2) {
    snprintf(line, size, "Boot counting: the running bank is unknown, nothing confirmed\n");
    return -1;
  }
  if (cur == s.trial_bank) {
    if (!may_confirm) return SETTLE_NOTHING;
    const char *const names[] = {"upgrade_available", "bootcount"};
    const char *const values[] = {"0", "0"};
    if (security_floor_write_back(FLOOR_CONFIRM, 0, names, values, 2) != 0) {
      snprintf(line, size, "Boot counting: bank %d not confirmed, the environment was not written\n", cur);
      return -1;
    }
    snprintf(line, size, "Boot counting: bank %d confirmed\n", cur);
    return SETTLE_CONFIRMED;
  }
  if (bank_incomplete(cur)) {
    snprintf(line, size,
             "Boot counting: bank %d is marked incomplete by a failed update, fallback to it not recorded\n", cur);
    return -1;
  }
  if (!settings_fit()) {
    snprintf(line, size, "Boot counting: bootargs or bootcmd is too long, fallback to bank %d not recorded\n", cur);
    return -1;
  }
  ptb t;
  if (!fallback_settings(cur, &t)) {
    snprintf(line, size, "Boot counting: bootargs or bootcmd names no bank, fallback to bank %d not recorded\n", cur);
    return -1;
  }
  const char *const names[] = {"bootargs", "bootcmd", "upgrade_available", "bootcount"};
  const char *const values[] = {t.bootargs, t.bootcmd, "0", "0"};
  if (security_floor_write_back(FLOOR_FALLBACK, 0, names, values, 4) != 0) {
    snprintf(line, size, "Boot counting: fallback to bank %d not recorded, the environment was not written\n", cur);
    return -1;
  }
  boot_fallback_line(s.trial_bank, failed_boots(s), cur, line, size);
  return SETTLE_FELL_BACK;
}

void boot_fallback_line(int failed_bank, long boots, int back_on_bank, char *line, size_t size) {
  snprintf(line, size, "Boot counting: bank %d failed to start after %ld boot(s), back on bank %d\n", failed_bank,
           boots, back_on_bank);
}

void boot_count_show_line(char *line, size_t size) {
  line[0] = '\0';
  boot_count_state s;
  if (!boot_count_read(&s)) return;
  if (s.pending)
    snprintf(line, size, "Boot counting: bank %d on trial, boot count %lu, limit %lu\n", s.trial_bank,
             static_cast<unsigned long>(s.count), static_cast<unsigned long>(s.limit));
  else
    snprintf(line, size, "Boot counting: nothing on trial, boot count %lu, limit %lu\n",
             static_cast<unsigned long>(s.count), static_cast<unsigned long>(s.limit));
}
