// What the parts of the sim camera tool share: the camera's partition
// layout, the file helpers that lay out a camera directory, the checks of
// the create options, and the sim session through which a camera is read
// back. Private to tools/simcam.
#pragma once

#include "bank/part_table.h"

#include <cstddef>
#include <cstdint>

#include "tools/simcam/simcam.h"

namespace simcam {

constexpr size_t PATH_SIZE = 4096;

// Default sizes of the camera's partitions in MTD order (mtd0 .. mtd10),
// named by the tool's own partition table (part_names).
inline constexpr uint32_t default_part_size[SIMCAM_PART_COUNT] = {
    512u << 10, 512u << 10, 512u << 10, 1u << 20, 1u << 20, 2u << 20, 2u << 20, 256u << 10, 256u << 10, 256u << 10,
    1u << 20,  // uboot env1 env2 ker1 ker2 fs1 fs2 cfg oem rsd ai
};
static_assert(SIMCAM_PART_COUNT == PART_COUNT, "the sim camera lays out the tool's partition table");
constexpr int IDX_UBOOT = 0, IDX_ENV1 = 1, IDX_ENV2 = 2, IDX_KER1 = 3, IDX_FS1 = 5;

// Installed payload sizes: whole pages for every supported page size.
constexpr uint32_t UBOOT_PAYLOAD = 128u << 10;
constexpr uint32_t KERNEL_PAYLOAD = 64u << 10;
constexpr uint32_t FS_PAYLOAD = 128u << 10;

// NOR environment partitions: 64 KiB sectors, byte-wise writes.
constexpr uint32_t NOR_ERASE_SIZE = 64u << 10;

// The environment copy: the first 256 KiB of each environment device.
constexpr size_t ENV_IMAGE_SIZE = 0x40000;

// One line "upfw-simcam: ..." on standard error.
void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// dir + "/" + rel into out; -1 when it does not fit.
int join(char *out, size_t size, const char *dir, const char *rel);
// Creates dir/rel and its parents.
int make_dirs(const char *dir, const char *rel);
// Writes dir/rel afresh with len bytes of data, or with formatted text.
int write_file(const char *dir, const char *rel, const void *data, size_t len);
int write_text(const char *dir, const char *rel, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Removes dir/rel when it exists (optional files of an earlier camera).
int remove_file(const char *dir, const char *rel);
// dir/rel becomes a symbolic link to target (replacing what was there).
int make_link(const char *dir, const char *rel, const char *target);
// 1 when dir exists and holds anything, 0 when empty or missing, -1 when
// it cannot be read.
int dir_has_entries(const char *dir);

// Installs the --key files in the camera's key store etc/upfw/keys (made
// empty when none is given); each must be a public key file.
int write_keys(const char *dir, const simcam_options *o);

// Erase-block size of partition idx (NOR environment partitions differ).
uint32_t part_erase_size(const simcam_options *o, int idx);
// Whether erase block `block` of the partition is marked bad.
bool block_is_bad(const simcam_part_opt &p, uint32_t block);
// Index of the partition called name, or -1.

// Checks the create options against each other and the layout. 0, or -1
// after one line on standard error.
int check_options(const simcam_options *o);

// ---- reading a camera back (simcam_env.cpp) ----------------------------------------

// The sim switched to one camera for an inspection, and back afterwards.
struct sim_session {
  char saved_root[PATH_SIZE];
  int had_root;
  int saved_trace;
};

// Points the sim at dir, with the trace paused: 0, or -1 after a message.
int session_open(const char *dir, sim_session *s);
void session_close(const sim_session *s);

// Loads the environment with the tool's store, as the boot loader does.
// Sets *defaulted when neither copy was valid and the built-in default
// environment is in use.
int load_env(int *defaulted);

}  // namespace simcam
