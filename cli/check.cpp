// --check: the dry run of an update. It builds the install plan that -u
// builds (install/install_plan.h: plan_read_image, the signature verdict,
// plan_compat_gate without letting it store anything, plan_targets in its
// dry mode) and prints it with the verdict. A
// fallback that -u would record first is shown and taken into the plan, not
// written. The checks' own messages go to standard error, so that standard
// output holds the plan alone (text, or one JSON document).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "cli/floor_report.h"
#include "cli/json_facts.h"
#include "common/fwwords.h"
#include "compat/precheck.h"
#include "install/image_stream.h"
#include "install/install_plan.h"
#include "platform/platform.h"
#include "trust/image_trust.h"
#include "trust/key_store.h"
#include "common/result_codes.h"

namespace {

// The signature check of -u, made only when the store holds an entry.
struct signature_check {
  trust_keys keys;
  trust_verdict verdict;
  bool key_named;                    // the image ends in a block that names a key
  char key_id[SIG_KEY_ID_TEXT_SIZE];  // that key's id
  char reason[TRUST_REFUSAL_SIZE];   // why the image is refused
  floor_facts floor;                 // the security floor, what is pending, the image's version
  char floor_refusal[TRUST_REFUSAL_SIZE];  // why the floor refuses the image; empty when it does not
};

struct check_result {
  signature_check sig;
  int gate;                    // the gate's code
  char reason[UPFW_MSG_SIZE];  // the gate's explanation when it refused
  install_plan plan;
  bool unreadable;                 // the image could not be read
  char problem[UPFW_MSG_SIZE + 64];  // and why
  int verdict;                 // the status `update -u` would end with at its checks
  int stream_failed;           // a stream that failed: its status
  bool crc_unchecked;          // a stream whose payloads were not read: no CRC-32 verdict
};

bool signature_refused(const check_result &c) { return c.sig.keys.entries > 0 && c.sig.verdict.result != SIG_OK; }
bool floor_refused(const check_result &c) { return c.sig.floor_refusal[0] != '\0'; }

const char *stage_name(const check_result &c) {
  if (signature_refused(c)) return "signature";
  if (floor_refused(c)) return "security_floor";
  if (c.gate != GATE_PASS) return "gate";
  switch (c.plan.stage) {
    case PLAN_STAGE_CRC: return "crc";
    case PLAN_STAGE_HEADER: return "header";
    case PLAN_STAGE_BANKS: return "banks";
    case PLAN_STAGE_TARGETS: return "targets";
    case PLAN_STAGE_FIT: return "fit";
    case PLAN_STAGE_COPY: return "copy";
    default: return "none";
  }
}

// "signed", "unsigned" (no block: refused) or "refused" (a block that does
// not hold); only asked with keys stored.
const char *signature_state(const signature_check &s) {
  if (s.verdict.result == SIG_OK) return "signed";
  return sig_block_present(s.verdict.result) ? "refused" : "unsigned";
}

// The signature verdict of the plan's pass and the security floor against
// the block it verified, made only when the store holds an entry (the
// floor's lines also when the camera stores a floor or pending value).
void check_signature(const install_plan &plan, signature_check *s) {
  s->keys = plan.keys;
  // A stream that ended before its block came: no verdict, the image
  // could not be read.
  const bool unread = plan_block_pending(plan);
  const bool verified = s->keys.entries > 0 && plan.verdict.result == SIG_OK && !unread;
  floor_facts_read(&s->floor, s->keys.entries > 0, verified, plan_security_version(plan));
  if (s->keys.entries == 0) return;
  s->verdict = unread ? trust_verdict{SIG_IO, -1} : plan.verdict;
  char msg[UPFW_MSG_SIZE];
  plan_trust_gate(plan, msg);  // leaves errno as the verdict's text needs it
  if (unread) errno = EIO;
  trust_verdict_text(s->verdict, s->reason, sizeof(s->reason));
  if (s->keys.refusal[0] != '\0') snprintf(s->reason, sizeof(s->reason), "%s", s->keys.refusal);
  // The key the block names: its first signature's, or for a good
  // signature the first stored key that signed it.
  s->key_named = plan.block_read;
  const int named = verified && plan.signer >= 0 ? plan.signer : 0;
  if (s->key_named) sig_key_id_text(plan.block.signers[named].key_id, s->key_id);
  if (verified && plan_floor_admits(plan, s->floor_refusal, sizeof(s->floor_refusal))) s->floor_refusal[0] = '\0';
}

// --check of a stream: the header, and with keys the signature block
// (fetched alone where the server takes ranges, otherwise after one pass
// over the whole stream). 0, or the stream's status (c->problem says why).
int read_stream(const char *image, image_stream *s, install_plan *plan) {
  int r = stream_open(s, image, cli_stream_options(), UPFW_LIBEXEC_DIR);
  if (r == 0) {
    plan_read_stream(image, s, plan);
    r = plan->stream_result;
  }
  if (r == 0 && plan->keys.entries > 0 && !plan->block_first && plan->verdict.result == SIG_OK)
    r = plan_stream_payloads(plan, nullptr, true);
  if (r == RUN_NOT_SIGNED || r == RUN_BELOW_FLOOR) r = 0;  // the verdict or the floor's line says it
  if (r != 0 && s->message[0] != '\0') fputs(s->message, stderr);
  return r;
}

// The checks in the order of -u, on one plan, with standard output moved
// onto standard error. Each goes on past an earlier refusal: the plan
// shows them all.
void run_checks(const char *image, check_result *c) {
  fflush(stdout);
  const int saved = plat_dup(1);
  if (saved >= 0) plat_dup2(2, 1);
  static image_stream stream;
  int streamed = image_path_is_stream(image) ? read_stream(image, &stream, &c->plan) : -1;
  if (streamed < 0) plan_read_image(image, &c->plan);
  check_signature(c->plan, &c->sig);
  if (streamed > 0) c->stream_failed = streamed;
  // Only the header (and the signature block) of a stream is read unless
  // the block comes last: the payloads' CRC-32s are then not known.
  c->crc_unchecked = streamed >= 0 && !c->plan.payloads_read;
  c->gate = plan_compat_gate(c->plan, c->reason, false);
  plan_targets(&c->plan, PLAN_DRY_RUN);
  c->unreadable = plan_image_problem(c->plan, c->problem, sizeof(c->problem));
  plan_release(&c->plan);
  if (streamed >= 0) stream_close(&stream);
  fflush(stdout);
  if (saved >= 0) {
    plat_dup2(saved, 1);
    plat_close(saved);
  }
  if (c->stream_failed != 0)
    c->verdict = c->stream_failed;
  else if (signature_refused(*c))
    c->verdict = UPFW_RESULT_NOT_SIGNED;
  else if (floor_refused(*c))
    c->verdict = UPFW_RESULT_BELOW_FLOOR;
  else
    c->verdict = c->gate != GATE_PASS ? c->gate : c->plan.result;
}

// The reason's line end is the log's; the plan prints it as one line.
void trim_line_end(char *text) {
  size_t n = strnlen(text, UPFW_MSG_SIZE - 1);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
}

void print_word_pair(const char *label, uint32_t version, uint32_t date) {
  char v[VER_TEXT_SIZE], d[DATE_TEXT_SIZE];
  printf(" %s %s %s", label, ver_format(version, v, sizeof v), date_format(date, d, sizeof d));
}

// The signature and boot counting lines: only with keys stored, and only
// while boot counting is on.
void print_trust_and_counting(const check_result &c) {
  const signature_check &s = c.sig;
  if (s.keys.entries > 0 && s.verdict.result == SIG_OK)
    printf("signature: signed by key %s (a stored key)\n", s.key_id);
  else if (s.keys.entries > 0 && !sig_block_present(s.verdict.result))
    printf("signature: not signed, refused: %s\n", s.reason);
  else if (s.keys.entries > 0)
    printf("signature: refused%s%s%s: %s\n", s.key_named ? " (key " : "", s.key_named ? s.key_id : "",
           s.key_named ? ")" : "", s.reason);
  char line[256];
  if (floor_text(s.floor, line, sizeof(line))) printf("security floor: %s\n", line);
  if (s.floor.image_known && floor_refused(c))
    printf("image security version: %u, refused: %s\n", static_cast<unsigned>(s.floor.image), s.floor_refusal);
  else if (s.floor.image_known)
    printf("image security version: %u, accepted\n", static_cast<unsigned>(s.floor.image));
  if (!c.plan.counting) return;
  boot_count_show_line(line, sizeof(line));
  fputs(line, stdout);
  if (!c.plan.fallback_due) return;
  const boot_fallback &f = c.plan.fallback;
  boot_fallback_line(f.failed_bank, f.failed_boots, f.back_on_bank, line, sizeof(line));
  printf("recorded first by the update (not now): %s", line);
}

void print_text(const char *image, const check_result &c) {
  printf("Dry run of %s: nothing is written.\n", image);
  printf("running bank: %d\n", c.plan.running_bank);
  print_trust_and_counting(c);
  // An image that cannot be read has no compatibility or CRC-32 verdict.
  if (c.unreadable)
    printf("%s\n", c.problem);
  else if (c.gate == GATE_PASS)
    printf("compatibility: accepted\n");
  else
    printf("compatibility: refused (%d): %s\n", c.gate, c.reason);
  if (!c.unreadable && c.crc_unchecked)
    printf("payload CRC-32: not checked (the payloads were not read; update -u checks each as it arrives)\n");
  else if (!c.unreadable)
    printf("payload CRC-32: %s\n", c.plan.crc_good ? "good" : "BAD");
  for (int i = 0; i < c.plan.count; i++) {
    const plan_write &e = c.plan.writes[i];
    const upfw_target &t = e.target;
    printf("slot %d -> %.*s (%.*s) %u bytes:", e.slot, (int)sizeof(t.part), t.part, (int)sizeof(t.dev), t.dev,
           t.size);
    print_word_pair("installed", e.installed.ver, e.installed.date);
    printf(",");
    print_word_pair("new", t.version, t.date);
    if (e.fit == 0)
      printf(", fits (%llu of %llu good pages)\n", (unsigned long long)e.figures.payload_pages,
             (unsigned long long)e.figures.good_pages);
    else
      printf(", DOES NOT FIT (code %d: %llu pages, %llu good)\n", e.fit, (unsigned long long)e.figures.payload_pages,
             (unsigned long long)e.figures.good_pages);
  }
  if (c.verdict == 0)
    printf("verdict: the update would go ahead (status 0)\n");
  else
    printf("verdict: the update would stop at %s with status %d (exit %d)\n", stage_name(c), c.verdict,
           c.verdict & 0xFF);
}

// "fallback_recorded_first": what -u records before anything else, or null.
void json_fallback_first(json_out *j, const boot_fallback *f) {
  if (f == nullptr) {
    json_string(j, "fallback_recorded_first", nullptr);
    return;
  }
  json_open_object(j, "fallback_recorded_first");
  json_int(j, "failed_bank", f->failed_bank);
  json_int(j, "failed_boots", f->failed_boots);
  json_int(j, "back_on_bank", f->back_on_bank);
  json_close(j);
}

void print_json(const char *image, const check_result &c) {
  json_out j;
  json_start(&j, stdout);
  json_open_object(&j, nullptr);
  json_string(&j, "image", image);
  json_running_bank(&j, c.plan.running_bank);
  json_keys(&j, c.sig.keys);
  if (c.sig.keys.entries > 0) {
    json_open_object(&j, "signature");
    json_string(&j, "state", signature_state(c.sig));
    json_string(&j, "key_id", c.sig.key_named ? c.sig.key_id : nullptr);
    json_string(&j, "reason", c.sig.verdict.result == SIG_OK ? "" : c.sig.reason);
    json_close(&j);
  }
  json_security_floor(&j, c.sig.floor, floor_refused(c) ? c.sig.floor_refusal : nullptr);
  if (c.plan.counting) {
    json_boot_counting(&j, c.plan.counting_state);
    json_fallback_first(&j, c.plan.fallback_due ? &c.plan.fallback : nullptr);
  }
  json_open_object(&j, "gate");
  json_int(&j, "result", c.gate);
  json_string(&j, "reason", c.gate == GATE_PASS ? "" : c.reason);
  json_close(&j);
  if (c.unreadable) {
    json_string(&j, "image_problem", c.problem);
  } else if (c.crc_unchecked) {
    json_string(&j, "crc_good", nullptr);  // not checked
  } else {
    json_bool(&j, "crc_good", c.plan.crc_good);
  }
  json_open_array(&j, "plan");
  for (int i = 0; i < c.plan.count; i++) {
    const plan_write &e = c.plan.writes[i];
    json_open_object(&j, nullptr);
    json_int(&j, "slot", e.slot);
    json_string_n(&j, "partition", e.target.part, sizeof(e.target.part));
    json_string_n(&j, "device", e.target.dev, sizeof(e.target.dev));
    json_uint(&j, "size", e.target.size);
    json_record(&j, "installed", e.installed);
    json_version(&j, "new_version", e.target.version);
    json_date(&j, "new_date", e.target.date);
    json_bool(&j, "fits", e.fit == 0);
    json_int(&j, "fit_code", e.fit);
    json_bool(&j, "in_place", e.in_place);
    json_uint(&j, "crc32", e.crc);
    json_uint(&j, "payload_pages", e.figures.payload_pages);
    json_uint(&j, "good_pages", e.figures.good_pages);
    json_close(&j);
  }
  json_close(&j);
  json_open_object(&j, "verdict");
  json_bool(&j, "go", c.verdict == 0);
  json_int(&j, "status", c.verdict);
  json_int(&j, "exit", c.verdict & 0xFF);
  json_string(&j, "stage", stage_name(c));
  json_close(&j);
  json_close(&j);
  json_finish(&j);
}

}  // namespace

int cmd_check(const char *image, bool json) {
  static check_result c;  // the plan is several KiB: kept off the stack
  memset(&c, 0, sizeof(c));
  run_checks(image, &c);
  trim_line_end(c.reason);
  if (json)
    print_json(image, c);
  else
    print_text(image, c);
  return c.verdict;
}
