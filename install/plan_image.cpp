// Stage 1 of the install plan: the one pass over the image file, and the
// steps before "Begin update" that use what it read (the signature gate,
// the compatibility gate, the extraction of the update command).
#include "install/install_plan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "bank/security_floor.h"
#include "common/crc32.h"
#include "common/strbuf.h"
#include "compat/precheck.h"
#include "platform/platform.h"
#include "trust/sig_verify.h"
#include "common/result_codes.h"

namespace {

// Payload bytes not kept pass through one buffer of this size.
constexpr size_t PASS_CHUNK = 64 * 1024;

// The update command is the one payload kept from stage 1: -a writes it
// before anything else of the plan is known.
bool kept_in_stage_one(const upfw_slot &s) {
  return str_len_bounded(s.name, UPFW_SLOT_NAME_SIZE) == 3 && memcmp(s.name, slot_table[UPFW_CMD], 3) == 0;
}

// Reads one payload: CRC-32 always, SHA-256 with keys, the bytes kept for
// the update command.
void read_payload(install_plan *p, int slot, uint8_t *chunk) {
  const upfw_slot &s = p->header.slots[slot];
  plan_payload &pp = p->payload[slot];
  const bool keep = kept_in_stage_one(s);
  // The kept copy holds what the file can give, never more: a size field
  // of 4 GiB in a small image must not ask for 4 GiB of memory.
  const uint64_t avail = p->file_size > s.offset ? p->file_size - s.offset : 0;
  const uint64_t limit = keep && avail < s.size ? avail : s.size;
  if (keep) pp.copy = static_cast<uint8_t *>(malloc(limit ? (size_t)limit : 1));
  sig_hash h;
  if (p->keys.entries > 0) sig_hash_begin(&h);
  uint32_t crc = 0;
  uint64_t done = 0;
  int err = keep && !pp.copy ? ENOMEM : 0;
  while (err == 0 && done < limit) {
    const uint64_t left = limit - done;
    const size_t want = left < PASS_CHUNK ? (size_t)left : PASS_CHUNK;
    uint8_t *to = pp.copy ? pp.copy + done : chunk;
    errno = 0;
    const ssize_t got = plat_pread(p->fd, to, want, (off_t)(s.offset + done));
    if (got <= 0) {
      err = got < 0 ? (errno ? errno : EIO) : 0;
      break;
    }
    crc = crc32(crc, to, (size_t)got);
    if (p->keys.entries > 0) sig_hash_feed(&h, to, (size_t)got);
    done += (uint64_t)got;
  }
  if (p->keys.entries > 0) sig_hash_end(&h, pp.sha);
  pp.pass = {done == s.size, err, crc, pp.copy, (uint32_t)done};
}

// Opens the image and reads its header; the plan's image state says how far
// it got.
void read_header(const char *path, install_plan *p) {
  if (!path) {
    p->image = PLAN_IMAGE_NO_PATH;
    return;
  }
  // Not blocking on open: a FIFO put in the image's place is not waited on.
  p->fd = plat_open(path, O_RDONLY | O_NONBLOCK);
  if (p->fd < 0) {
    p->image = PLAN_IMAGE_OPEN_FAILED;
    p->image_err = errno;
    return;
  }
  struct stat st;
  if (plat_fstat(p->fd, &st) != 0) {
    p->image = PLAN_IMAGE_STAT_FAILED;
    p->image_err = errno;
    return;
  }
  p->file_size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
  errno = 0;  // a short header sets no error of its own
  if (plat_pread(p->fd, p->header_bytes, UPFW_HEADER_SIZE, 0) != (ssize_t)UPFW_HEADER_SIZE) {
    p->image = PLAN_IMAGE_HEADER_FAILED;
    p->image_err = errno;
    return;
  }
  image_decode_header(p->header_bytes, &p->header);
  p->image = PLAN_IMAGE_READ;
}

// With keys: the signature check, in the order of a full check (block,
// signature, header, payloads), on what this pass read.
trust_verdict check_signature(install_plan *p, int *err) {
  *err = 0;
  if (!sig_crypto_init()) return {SIG_CRYPTO, -1};
  switch (p->image) {
    case PLAN_IMAGE_READ: break;
    case PLAN_IMAGE_HEADER_FAILED:
      *err = p->image_err;
      return {p->image_err == 0 ? SIG_NOT_IMAGE : SIG_IO, -1};
    default: *err = p->image_err; return {SIG_IO, -1};
  }
  struct stat st;
  if (plat_fstat(p->fd, &st) != 0 || !S_ISREG(st.st_mode)) return {SIG_NOT_IMAGE, -1};
  trust_verdict v = plan_judge_block(p, sig_read_image_block(p->fd, p->file_size, p->header, &p->block));
  return v.result == SIG_OK ? plan_check_digests(*p, err) : v;
}

int verdict_err = 0;  // the error number behind a SIG_IO verdict

}  // namespace

void plan_read_image(const char *path, install_plan *p) {
  memset(p, 0, sizeof(*p));
  p->fd = -1;
  p->signer = -1;
  p->image_path = path;
  trust_load_keys(&p->keys);
  read_header(path, p);
  if (p->image == PLAN_IMAGE_READ) {
    uint8_t *chunk = static_cast<uint8_t *>(malloc(PASS_CHUNK));
    for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
      if (!slot_has_payload(p->header.slots[i])) continue;
      if (chunk) {
        read_payload(p, i, chunk);
      } else {
        p->payload[i].pass = {false, ENOMEM, 0, nullptr, 0};
      }
    }
    free(chunk);
  }
  if (p->keys.entries > 0) p->verdict = check_signature(p, &verdict_err);
}

void plan_release(install_plan *p) {
  for (plan_payload &pp : p->payload) {
    free(pp.copy);
    pp.copy = nullptr;
    pp.pass.copy = nullptr;
  }
  for (int i = 0; i < p->count; i++) {
    free(p->writes[i].copy);
    p->writes[i].copy = nullptr;
  }
  if (p->fd >= 0) plat_close(p->fd);
  p->fd = -1;
}

trust_verdict plan_judge_block(install_plan *p, sig_result parsed) {
  trust_verdict v = {parsed, -1};
  p->block_read = v.result == SIG_OK;
  p->signer = -1;
  sig_signer_check found[SIG_MAX_SIGNERS];
  if (v.result == SIG_OK) v.result = sig_check_signers(p->block, p->keys.keys, p->keys.count, found);
  for (uint32_t k = 0; v.result == SIG_OK && p->signer < 0 && k < p->block.signer_count; k++)
    if (found[k].good) p->signer = static_cast<int>(k);
  if (v.result == SIG_OK) v.result = sig_check_header(p->block, p->header_bytes);
  return v;
}

uint32_t plan_security_version(const install_plan &p) {
  return p.keys.entries > 0 && p.verdict.result == SIG_OK ? p.block.security_version : 0;
}

bool plan_block_pending(const install_plan &p) {
  return p.stream != nullptr && p.keys.entries > 0 && !p.block_first && !p.payloads_read;
}

trust_verdict plan_check_digests(const install_plan &p, int *err) {
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    if (!slot_has_payload(p.header.slots[i])) continue;
    const image_payload_pass &pass = p.payload[i].pass;
    if (!pass.read) {
      *err = pass.err;
      return {pass.err ? SIG_IO : SIG_SLOT_RANGE, i};
    }
    const sig_result r = sig_check_slot(p.block, i, p.payload[i].sha);
    if (r != SIG_OK) return {r, i};
  }
  return {SIG_OK, -1};
}

bool plan_floor_admits(const install_plan &p, char *why, size_t size) {
  return p.keys.entries == 0 || security_floor_admits(plan_security_version(p), why, size);
}

int plan_trust_gate(const install_plan &p, char *msg) {
  if (p.keys.entries == 0) return 0;
  char why[TRUST_REFUSAL_SIZE];
  if (p.verdict.result == SIG_OK) {
    // A stream whose block comes last has no version yet: the floor judges
    // it once the block has arrived, before anything becomes live.
    if (plan_block_pending(p)) return 0;
    // The floor judges the version of the block this pass verified; the
    // gate's own downgrade rule (and its markers) come after it.
    if (plan_floor_admits(p, why, sizeof why)) return 0;
    snprintf(msg, UPFW_MSG_SIZE, "Image %s refused: %s\n", p.image_path ? p.image_path : "(null)", why);
    return RUN_BELOW_FLOOR;
  }
  errno = verdict_err;
  trust_verdict_text(p.verdict, why, sizeof why);
  // A store that refuses every image names its own reason (the bad file).
  if (p.keys.refusal[0] != '\0') snprintf(why, sizeof why, "%s", p.keys.refusal);
  snprintf(msg, UPFW_MSG_SIZE, "Image %s refused: %s\n", p.image_path ? p.image_path : "(null)", why);
  return RUN_NOT_SIGNED;
}

int plan_compat_gate(const install_plan &p, char *msg, bool store) {
  if (p.image == PLAN_IMAGE_READ) return upfw_precheck_header(p.header, msg, store);
  errno = p.image_err;
  return upfw_precheck_unreadable(p.image == PLAN_IMAGE_OPEN_FAILED || p.image == PLAN_IMAGE_NO_PATH, msg);
}

int plan_extract(const install_plan &p, char *msg) {
  image_payload_pass pass[UPFW_SLOT_COUNT];
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) pass[i] = p.payload[i].pass;
  return analysis_img_from(p.image_path, p.header, pass, msg);
}

bool plan_image_problem(const install_plan &p, char *line, size_t size) {
  const char *path = p.image_path ? p.image_path : "(no path)";
  const char *what = nullptr;
  switch (p.image) {
    case PLAN_IMAGE_READ: return false;
    case PLAN_IMAGE_NO_PATH: snprintf(line, size, "image: no image path given"); return true;
    case PLAN_IMAGE_OPEN_FAILED: what = "cannot open"; break;
    case PLAN_IMAGE_STAT_FAILED: what = "cannot examine"; break;
    case PLAN_IMAGE_HEADER_FAILED: what = "cannot read the header of"; break;
  }
  snprintf(line, size, "image: %s %s: %s", what, path,
           p.image_err ? strerror(p.image_err) : "shorter than its 2048-byte header");
  return true;
}
