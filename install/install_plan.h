// The install plan: what `update -u` installs and `update --check` shows,
// built once from the image and applied as built.
//
//   plan_read_image   stage 1, before the gates: opens the image once (the
//                     descriptor stays open to the end), reads the header
//                     and, with keys stored, the signature block, and reads
//                     every payload once for its CRC-32 (and SHA-256 with
//                     keys); the update command is kept in memory.
//   plan_trust_gate   the signature verdict of that pass and the security
//                     floor against the verified block (keys stored only)
//   plan_compat_gate  the compatibility gate on the header held in memory
//   plan_extract      -a: the update command written from the kept copy
//   plan_targets      stage 2: the running bank, the boot settings, the
//                     slots and their partitions, every partition's fit
//                     (geometry included), and a private, verified copy of
//                     every payload written in place
//   plan_apply        writes exactly the planned slots, switches the bank
//
// Nothing after stage 1 opens or parses the image header again: the gate,
// the run and the records use plan.header. Banked payloads (kernel, file
// system) are streamed from the open image at write time and hashed as
// written; everything written in place comes from memory.
#pragma once

#include <cstdint>

#include "bank/boot_count.h"
#include "bank/part_table.h"
#include "common/fwtypes.h"
#include "image/upfw_image.h"
#include "trust/image_trust.h"
#include "trust/key_store.h"
#include "trust/sig_block.h"
#include "upgrade/nand_writer.h"

struct image_stream;

// How far stage 1 got with the image file.
enum plan_image_state {
  PLAN_IMAGE_READ = 0,       // header read (payload reads may still have failed)
  PLAN_IMAGE_NO_PATH,        // no path given
  PLAN_IMAGE_OPEN_FAILED,    // the file does not open (image_err)
  PLAN_IMAGE_STAT_FAILED,    // its status cannot be had (image_err)
  PLAN_IMAGE_HEADER_FAILED,  // the 2048 header bytes cannot be read (image_err; 0: file too short)
};

// One slot of the image as stage 1 read it.
struct plan_payload {
  image_payload_pass pass;          // read whole?, error, CRC-32, the kept copy
  uint8_t sha[SIG_DIGEST_SIZE];     // SHA-256 of the bytes read (keys stored only)
  uint8_t *copy;                    // owned: the update command's bytes
};

// One partition the plan writes, in write order.
struct plan_write {
  int slot;             // image slot (UPFW_BLD ...)
  upfw_target target;   // device, partition, source range, expected version and date
  uint32_t crc;         // expected CRC-32 (the header's)
  const uint8_t *sha;   // expected SHA-256 (the signature block's; nullptr without keys)
  bool in_place;        // not one half of the A/B pair: written from `copy` only
  part_info installed;  // the partition's record now (zero when it has none)
  int fit;              // NAND_OK, or the writer's code for what failed before the erase
  nand_fit figures;     // the fit test's page counts
  uint8_t *copy;        // owned: the verified private copy of an in-place payload
};

// The first check that failed, in the order -u makes them.
enum plan_stage {
  PLAN_STAGE_NONE = 0,  // every check passed
  PLAN_STAGE_CRC,       // a payload's CRC-32
  PLAN_STAGE_HEADER,    // the image header
  PLAN_STAGE_BANKS,     // records, boot settings, device map, running bank
  PLAN_STAGE_TARGETS,   // a payload the run needs is missing
  PLAN_STAGE_FIT,       // a partition that cannot be asked, or a payload that does not fit or runs past the image
  PLAN_STAGE_COPY,      // an in-place payload's private copy is not the verified bytes
};

struct install_plan {
  // ---- stage 1 ----
  const char *image_path;
  int fd;  // the image, open from stage 1 to plan_release
  plan_image_state image;
  int image_err;
  uint64_t file_size;
  uint8_t header_bytes[UPFW_HEADER_SIZE];
  upfw_header header;
  trust_keys keys;        // the key store; keys.entries 0: signing off
  trust_verdict verdict;  // with keys: the signature check of this pass
  sig_block block;        // valid when block_read
  bool block_read;        // the image ends in a signature block that parses
  int signer;             // the block's first good signature by a stored key (-1: none)
  plan_payload payload[UPFW_SLOT_COUNT];
  // ---- an image that arrives as a stream (install/plan_stream.cpp) ----
  image_stream *stream;  // nullptr: an image file
  int stream_result;     // the stream's failure before the payloads (UPFW_RESULT_...), 0 when none
  bool block_first;      // with keys: the block was fetched and checked before any payload
  bool payloads_read;    // every payload came through once (CRC-32s and digests known)
  bool extract_command;  // -a: the update command is written once everything is verified
  // ---- stage 2 ----
  int running_bank;                 // from the kernel command line (0 when not asked yet)
  bool counting;                    // boot counting is on
  boot_count_state counting_state;  // as read before anything is recorded
  bool fallback_due;                // the run records the return to the running bank first
  boot_fallback fallback;
  bool crc_good;  // every named payload read whole with its CRC-32
  ptb table;      // records and the boot settings pointed at the other bank
  int result;     // RUN_OK, or what the run returns at its checks
  plan_stage stage;
  int count;
  plan_write writes[UPFW_SLOT_COUNT];
};

// Stage 1. Loads the key store and reads the image at path once. Prints
// nothing; what failed is kept in the plan for the steps that report it.
void plan_read_image(const char *path, install_plan *plan);
// Closes the image and frees every copy.
void plan_release(install_plan *plan);

// The signature gate of -a and -u: 0 without keys or for a signed image
// that checks and is not below the camera's security floor; otherwise
// RUN_NOT_SIGNED or RUN_BELOW_FLOOR with "Image PATH refused: WHY\n" in msg.
// No marker file lowers the floor.
int plan_trust_gate(const install_plan &plan, char *msg);
// The security version of the image the plan verified: that of its
// signature block (0 in format 1) when keys are stored and the signature
// checks; 0 otherwise. The bank switch raises the floor to it.
uint32_t plan_security_version(const install_plan &plan);
// With keys stored: a stream whose signature block comes at its end, not
// read yet (its verdict and security version are known only after the
// payloads: plan_stream_payloads judges both).
bool plan_block_pending(const install_plan &plan);
// Judges the signature block just parsed into plan->block (parsed: the
// parse's result): its signatures against the stored keys (plan->signer,
// the first good one), then the header's digest. Sets plan->block_read.
trust_verdict plan_judge_block(install_plan *plan, sig_result parsed);
// Every payload's digest (plan->payload[i].sha) against the judged block,
// in slot order: SIG_OK with slot -1, or the first slot whose payload was
// not read whole (SIG_IO with *err set, or SIG_SLOT_RANGE) or whose digest
// differs.
trust_verdict plan_check_digests(const install_plan &plan, int *err);
// Whether the security floor admits the verified image (true without
// keys); otherwise false with the reason in why[size] (one line, no line end).
bool plan_floor_admits(const install_plan &plan, char *why, size_t size);
// The compatibility gate on the plan's header, or its refusal of an image
// whose header could not be read ("open output imager", "read output
// imager"). GATE_PASS or a gate_code with msg set.
int plan_compat_gate(const install_plan &plan, char *msg, bool store = true);
// -a: the extraction of the update command from the plan's copy.
int plan_extract(const install_plan &plan, char *msg);
// --check: the text that tells why the image could not be read
// ("image: cannot open PATH: REASON", no line end); false when it was read.
bool plan_image_problem(const install_plan &plan, char *line, size_t size);

// How stage 2 runs.
enum plan_mode {
  PLAN_FOR_RUN,  // -u: records a pending fallback, prints the run's messages, stops at the first failure
  PLAN_DRY_RUN,  // --check: changes nothing, goes on past a CRC failure to show the targets
};
// Stage 2 (see above). Returns plan->result.
int plan_targets(install_plan *plan, plan_mode mode);
// Writes the planned slots in order and switches the boot settings: the
// run after its checks. RUN_OK or the run's code.
int plan_apply(install_plan *plan, const nand_progress *progress);

// ---- an image from a stream (standard input, a URL) ----
//
// plan_read_stream is stage 1 for a stream: the header, and with keys and a
// source that takes ranges, the signature block fetched and its signature
// and header digest checked before anything else (the payloads' digests are
// then checked as they arrive). Without ranges the block comes last. The
// gates then judge the header as for a file; plan_targets skips what needs
// the payloads; plan_apply takes them in image order: banked payloads are
// written as they arrive, in-place ones kept in memory, and nothing becomes
// live (in-place partitions, records, the extracted command, the switch)
// until every payload and the block have passed. A refusal after a banked
// write marks that bank incomplete.
void plan_read_stream(const char *where, image_stream *s, install_plan *plan);
// Reads every payload of the stream in image order (writing the planned
// banked ones unless `dry`) and checks them all: CRC-32s, and with keys the
// block and the digests. RUN_OK or the code the run ends with.
int plan_stream_payloads(install_plan *plan, const nand_progress *progress, bool dry);

// The update run: stage 2 for the run, then plan_apply.
int UPFW_run_update(install_plan *plan, const nand_progress *progress = nullptr);
// The same for an image not planned yet (stage 1 and the signature gate,
// without the compatibility gate; tests and the fuzz target).
int UPFW_run_update(const char *image_path, const nand_progress *progress = nullptr);
