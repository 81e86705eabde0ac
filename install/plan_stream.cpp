// The install plan for an image that arrives as a stream (standard input,
// a URL): stage 1 from the header (and, where ranges allow, the signature
// block first), then one pass over the payloads in image order.
//
// What becomes live waits for the whole image: banked payloads (the other
// bank's kernel and file system) are written as they arrive, hashed and
// CRC-checked as written; in-place payloads (boot loader, AI) are kept in
// memory. Only when every payload has passed its CRC-32 (and, with keys,
// its digest and the signature block) are the in-place partitions written,
// the records stored, the update command extracted and the bank switched.
// A refusal after a banked write marks that bank incomplete.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crc32.h"
#include "common/result_codes.h"
#include "install/image_stream.h"
#include "install/install_plan.h"
#include "install/plan_internal.h"
#include "platform/platform.h"
#include "trust/sig_verify.h"
#include "upgrade/run_stop.h"
#include "upgrade/sysprep.h"
#include "upgrade/update_run.h"

namespace {

// Payload bytes not kept pass through one buffer of this size.
constexpr size_t PASS_CHUNK = 64 * 1024;

// A payload's bytes on their way from the stream, with their CRC-32 and
// (keys stored) SHA-256.
struct payload_pass {
  image_stream *s;
  uint64_t got;
  uint32_t crc;
  bool hashing;
  sig_hash h;
};

void pass_begin(payload_pass *pp, install_plan *p) {
  pp->s = p->stream;
  pp->got = 0;
  pp->crc = 0;
  pp->hashing = p->keys.entries > 0;
  if (pp->hashing) sig_hash_begin(&pp->h);
}

void pass_feed(payload_pass *pp, const uint8_t *data, size_t n) {
  pp->crc = crc32(pp->crc, data, n);
  if (pp->hashing) sig_hash_feed(&pp->h, data, n);
  pp->got += n;
}

// The writer's source: the payload's bytes as the stream gives them, in
// order (the writer asks page after page).
ssize_t stream_source_read(void *ctx, uint8_t *buf, size_t n, uint64_t pos) {
  payload_pass *pp = static_cast<payload_pass *>(ctx);
  if (pos != pp->got) {
    errno = ESPIPE;
    return -1;
  }
  const int r = stream_read_all(pp->s, buf, n);
  if (r != 0) return -1;
  pass_feed(pp, buf, n);
  return (ssize_t)n;
}

// Reads n bytes into `into` (nullptr: through the chunk, not kept).
int stream_through(payload_pass *pp, uint8_t *into, uint64_t n, uint8_t *chunk) {
  while (pp->got < n) {
    const uint64_t left = n - pp->got;
    const size_t want = into ? (size_t)left : (left < PASS_CHUNK ? (size_t)left : PASS_CHUNK);
    uint8_t *to = into ? into + pp->got : chunk;
    const int r = stream_read_all(pp->s, to, want);
    if (r != 0) return r;
    pass_feed(pp, to, want);
  }
  return 0;
}

plan_write *planned(install_plan *p, int slot) {
  for (int i = 0; i < p->count; i++)
    if (p->writes[i].slot == slot) return &p->writes[i];
  return nullptr;
}

// The payloads in the order they stand in the image. false when two
// overlap or one lies inside the header: such an image cannot be read in
// one pass.
bool image_order(const upfw_header &h, int order[UPFW_SLOT_COUNT], int *count) {
  *count = 0;
  // Slots in slot order, each put before the first later-placed one it
  // precedes (stable; a few slots: std::stable_sort would pull in the C++
  // runtime's allocator on the camera).
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    if (!slot_has_payload(h.slots[i])) continue;
    int at = (*count)++;
    for (; at > 0 && h.slots[order[at - 1]].offset > h.slots[i].offset; at--) order[at] = order[at - 1];
    order[at] = i;
  }
  uint64_t end = UPFW_HEADER_SIZE;
  for (int i = 0; i < *count; i++) {
    const upfw_slot &s = h.slots[order[i]];
    if (s.offset < end) return false;
    end = (uint64_t)s.offset + s.size;
  }
  return true;
}

// A refusal of the signature check or of the floor, in the gate's words
// (printed whole: a URL may be longer than the gate's message buffer).
int refuse(const install_plan &p, const char *why, int code) {
  fprintf(stderr, "Image %s refused: %s\n", p.image_path, why);
  return code;
}

// A refusal of the signature check.
int refuse(const install_plan &p, const trust_verdict &v) {
  char why[TRUST_REFUSAL_SIZE];
  trust_verdict_text(v, why, sizeof why);
  return refuse(p, why, RUN_NOT_SIGNED);
}

// The block that came at the stream's end: read to the end, then judged on
// the stream's last bytes (payload bytes included), as a file's last bytes.
int read_tail_block(install_plan *p, trust_verdict *v) {
  static_assert(image_stream::TAIL_KEEP >= SIG_MAX_SIZE, "the stream keeps a whole block");
  image_stream *s = p->stream;
  uint8_t scrap[SIG_MAX_SIZE];
  for (;;) {
    const ssize_t n = stream_read(s, scrap, sizeof scrap);
    if (n < 0) return s->result;
    if (n == 0) break;
  }
  if (s->total != 0 && s->pos != s->total) return stream_read_all(s, scrap, 1);  // ended early
  const size_t keep = s->tail_len < SIG_MAX_SIZE ? s->tail_len : SIG_MAX_SIZE;
  *v = plan_judge_block(p, sig_parse(s->tail + s->tail_len - keep, keep, s->pos, p->header, &p->block));
  return 0;
}

// A banked payload written straight from the stream. NAND_OK, or the
// writer's code | RUN_WRITE_FAILED | the slot's bit, or the stream's code.
int write_banked(install_plan *p, plan_write *w, payload_pass *pp, const nand_progress *progress, bool *erased) {
  print_target(w->target, w->slot);
  clean_memory();
  const payload_source src = {stream_source_read, pp};
  int r = nand_write_payload(&w->target, src, nullptr, progress, erased);
  if (r == NAND_OK) *erased = true;
  if (p->stream->result != 0) return p->stream->result;
  if (r != NAND_OK) return r | RUN_WRITE_FAILED | slot_bit(w->slot);
  return NAND_OK;
}

// The payload of one slot: written (banked), kept (in place, the update
// command) or passed through, with its CRC-32 and digest.
int take_payload(install_plan *p, int slot, bool dry, const nand_progress *progress, bool *bank_touched,
                 uint8_t *chunk) {
  const upfw_slot &s = p->header.slots[slot];
  plan_write *w = dry ? nullptr : planned(p, slot);
  plan_payload &out = p->payload[slot];
  payload_pass pp;
  pass_begin(&pp, p);
  int r = 0;
  if (w && !w->in_place && w->target.size > 0) {
    r = write_banked(p, w, &pp, progress, bank_touched);
  } else {
    uint8_t **keep = w && w->in_place ? &w->copy : (slot == UPFW_CMD ? &out.copy : nullptr);
    if (keep) {
      *keep = static_cast<uint8_t *>(malloc(s.size));
      if (!*keep) {
        fprintf(stderr, "No memory for the %s payload (%u bytes)\n", slot_table[slot], s.size);
        return RUN_NOT_VERIFIED;
      }
    }
    r = stream_through(&pp, keep ? *keep : nullptr, s.size, chunk);
  }
  if (pp.hashing) sig_hash_end(&pp.h, out.sha);
  out.pass = {r == 0 && pp.got == s.size, 0, pp.crc, out.copy, (uint32_t)pp.got};
  return r;
}

}  // namespace

void plan_read_stream(const char *where, image_stream *s, install_plan *p) {
  memset(p, 0, sizeof(*p));
  p->fd = -1;
  p->signer = -1;
  p->image_path = where;
  p->stream = s;
  trust_load_keys(&p->keys);
  int r = stream_request(s, 0, s->ranges ? UPFW_HEADER_SIZE : 0);
  if (r == 0) r = stream_read_all(s, p->header_bytes, UPFW_HEADER_SIZE);
  if (r != 0) {
    p->stream_result = r;
    p->image = PLAN_IMAGE_HEADER_FAILED;
    return;
  }
  image_decode_header(p->header_bytes, &p->header);
  p->image = PLAN_IMAGE_READ;
  p->file_size = s->total;
  if (p->keys.entries == 0) return;
  if (!sig_crypto_init()) {
    p->verdict = {SIG_CRYPTO, -1};
    return;
  }
  // A store that refuses every image refuses this one now.
  if (p->keys.count == 0) {
    p->verdict = {SIG_UNKNOWN_KEY, -1};
    return;
  }
  p->verdict = {SIG_OK, -1};
  if (!s->ranges || s->total < UPFW_HEADER_SIZE) return;  // the block comes last
  // The block first: refused before any flash access, as for a file.
  uint8_t tail[SIG_MAX_SIZE];
  const uint64_t len = s->total < SIG_MAX_SIZE ? s->total : SIG_MAX_SIZE;
  r = stream_request(s, s->total - len, len);
  if (r == 0) r = stream_read_all(s, tail, (size_t)len);
  if (r != 0) {
    p->stream_result = r;
    return;
  }
  p->block_first = true;
  p->verdict = plan_judge_block(p, sig_parse(tail, (size_t)len, s->total, p->header, &p->block));
}

int plan_stream_payloads(install_plan *p, const nand_progress *progress, bool dry) {
  image_stream *s = p->stream;
  int order[UPFW_SLOT_COUNT];
  int count = 0;
  if (!image_order(p->header, order, &count)) {
    fprintf(stderr, "The payloads of %s overlap: the image cannot be installed from a stream\n", p->image_path);
    return RUN_NOT_VERIFIED;
  }
  const bool block_last = p->keys.entries > 0 && !p->block_first;
  uint64_t end = UPFW_HEADER_SIZE;
  for (int i = 0; i < count; i++) end = (uint64_t)p->header.slots[order[i]].offset + p->header.slots[order[i]].size;
  // With ranges, only the payloads are asked for (the block came first).
  int r = stream_request(s, UPFW_HEADER_SIZE, s->ranges && !block_last ? end - UPFW_HEADER_SIZE : 0);
  uint8_t *chunk = static_cast<uint8_t *>(malloc(PASS_CHUNK));
  if (!chunk) r = RUN_NOT_VERIFIED;
  if (r == 0 && !dry) umount_ai_parts();
  bool touched = false;
  for (int i = 0; r == 0 && i < count; i++) {
    const int slot = order[i];
    // The gap before the payload (padding) is read and passed over.
    payload_pass gap;
    pass_begin(&gap, p);
    gap.hashing = false;
    r = stream_through(&gap, nullptr, p->header.slots[slot].offset - s->pos, chunk);
    if (r == 0) r = take_payload(p, slot, dry, progress, &touched, chunk);
  }
  free(chunk);
  if (r == 0 && block_last) {
    trust_verdict v = p->verdict;
    r = read_tail_block(p, &v);
    int unused_err = 0;  // every payload of a stream that got here was read whole
    if (r == 0 && v.result == SIG_OK) v = plan_check_digests(*p, &unused_err);
    p->verdict = v;
    if (r == 0 && v.result != SIG_OK) r = refuse(*p, v);
    // The floor judges the version the block just verified carries.
    char why[TRUST_REFUSAL_SIZE];
    if (r == 0 && !plan_floor_admits(*p, why, sizeof why)) r = refuse(*p, why, RUN_BELOW_FLOOR);
  } else if (r == 0 && p->keys.entries > 0) {
    int unused_err = 0;
    const trust_verdict v = plan_check_digests(*p, &unused_err);
    if (v.result != SIG_OK) r = refuse(*p, v);
  }
  if (r == 0) {
    p->payloads_read = true;
    image_payload_pass pass[UPFW_SLOT_COUNT];
    for (int i = 0; i < UPFW_SLOT_COUNT; i++) pass[i] = p->payload[i].pass;
    p->crc_good = image_report_crcs(p->header, pass) == 0;
    if (!p->crc_good) {
      fprintf(stderr, "Verify update firmware faild!\n");
      r = RUN_NOT_VERIFIED;
    }
  }
  if (r != 0 && s->result != 0) fputs(s->message, stderr);
  if (r != 0 && touched) plan_mark_incomplete(p->running_bank == 1 ? 2 : 1);
  // The bank is whole but not recorded yet: marked until the run ends.
  return r;
}

int plan_apply_stream(install_plan *p, const nand_progress *progress) {
  const int cur = p->running_bank;
  const int other = cur == 1 ? 2 : 1;
  int r = plan_stream_payloads(p, progress, false);
  if (r != 0) return run_stop_point(cur, false, r);
  bool banked = false;
  // The banked partitions read back, now that the download is over.
  for (int i = 0; i < p->count; i++) {
    plan_write *w = &p->writes[i];
    if (w->in_place || w->target.size == 0) continue;
    banked = true;
    clean_memory();
    r = nand_flash_check_crc(&w->target, w->crc, progress);
    if (r != NAND_OK) {
      plan_mark_incomplete(other);
      return r | slot_bit(w->slot);
    }
  }
  if ((r = run_stop_point(cur, false, RUN_OK)) != RUN_OK) {
    if (banked) plan_mark_incomplete(other);
    return r;
  }
  // Everything is verified: from here on the image becomes live.
  if (p->extract_command) {
    char msg[UPFW_MSG_SIZE] = {0};
    printf("Analysis image %s \n", p->image_path);
    r = plan_extract(*p, msg);
    if (r != 0) {
      fputs(msg, stderr);
      if (banked) plan_mark_incomplete(other);
      return r;
    }
  }
  for (int i = 0; i < p->count; i++) {
    plan_write *w = &p->writes[i];
    if (!w->in_place) continue;
    if ((r = run_stop_point(cur, false, RUN_OK)) != RUN_OK) break;
    plat_stop_guard hold;
    r = plan_install_slot(p, w, progress);
    if (r != NAND_OK) break;
  }
  for (int i = 0; r == RUN_OK && i < p->count; i++) {
    plan_write *w = &p->writes[i];
    if (w->in_place || w->target.size == 0) continue;
    r = store_part_record(&w->target, p->table.records);
    if (r != NAND_OK) r |= slot_bit(w->slot);
  }
  if (r != RUN_OK) {
    if (banked) plan_mark_incomplete(other);
    return r;
  }
  return plan_switch(p);
}
