// Fuzz target for the update run: an arbitrary image and arbitrary
// partition records and boot settings go through the dry run and then the
// run itself (target selection, the fit tests, the writer, the read-back,
// the records and the bank switch) on a tiny sim camera.
//
// The camera lives in /dev/shm: eleven NAND partitions of four 8 KiB
// blocks (2 KiB pages), environment copies of 2 KiB (a device table put in
// place of the built-in one), and its shell commands answered in-process
// (fuzz/mem_shell.h), so an input starts no process. The partitions are
// kept in memory (fuzz/mem_flash.h), so a flash page costs no file
// system call; every partition is erased again (a memset) before each
// input, so an input's outcome never depends on the inputs before it.
//
// Input:
//   byte 0       bit 0: the running bank (fs1 / fs2); bit 1: /tmp/ai_update
//                exists; bit 2: the payloads' CRC-32 fields are set to match
//                before the run (so most inputs reach the writer); bits 4..7:
//                the number in /tmp/ai_type
//   bytes 1, 2   n, little endian: the next n bytes (at most the data area)
//                are the environment's data area, stored with a matching CRC
//   the rest     the image file
//
// Checks: no shell command other than the ones answered here; when the dry
// run says the run would succeed, it does (or fails where the dry run
// cannot look, see unforeseeable); after a successful run the new
// file system's record holds the image's file-system version and date.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "bank/part_table.h"
#include "common/crc32.h"
#include "common/le.h"
#define UPFW_TEST_SUPPORT_PLAIN
#include "fwenv/fwenv_test_support.h"
#include "fwenv/fwenv.h"
#include "fwenv/fwenv_internal.h"
#include "image/upfw_image.h"
#include "fuzz/mem_flash.h"
#include "fuzz/mem_shell.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "common/result_codes.h"
#include "install/install_plan.h"

namespace {

constexpr uint32_t kBlock = 0x2000;
constexpr uint32_t kPartition = 4 * kBlock;
constexpr uint32_t kEnvImage = 0x800;
const env_device kEnvDevices[2] = {
    {"/dev/mtd1", 0, kEnvImage, kBlock, 1, 0},
    {"/dev/mtd2", 0, kEnvImage, kBlock, 1, 0},
};

char g_root[64];
std::string g_image;
uint8_t g_env[kEnvImage];
FILE *g_null;
std::string g_cmdline, g_ai_type;  // as last written

std::string at_root(const char *path) { return std::string(g_root) + path; }

void cleanup(void) { env_fixture_remove_root(g_root); }

bool put_file(const char *path, const void *data, size_t len) {
  return env_fixture_write(at_root(path).c_str(), data, len) == 0;
}

bool put_text(const char *path, const char *text) { return put_file(path, text, strlen(text)); }

// The camera: mtd0..mtd10 named as the tool's partitions, /proc and /tmp.
bool make_camera(void) {
  const env_fixture_mtd nand = {"nand", kPartition, kBlock, nullptr};
  if (env_fixture_make_root(g_root, sizeof g_root, &nand, &nand, "/dev/shm") != 0) return false;
  atexit(cleanup);
  std::string table = "dev:    size   erasesize  name\n";
  for (int i = 0; i < PART_COUNT; i++) {
    if (i != PART_ENV1 && i != PART_ENV2 && env_fixture_make_mtd(g_root, i, &nand) != 0) return false;
    char line[80];
    snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", i, kPartition, kBlock, part_names[i]);
    table += line;
  }
  for (const char *d : {"/proc", "/proc/sys", "/proc/sys/vm", "/dev/shm"}) mkdir(at_root(d).c_str(), 0755);
  return put_text("/proc/mtd", table.c_str()) && put_text("/proc/mounts", "") &&
         put_text("/proc/sys/vm/drop_caches", "");
}

int set_up(void) {
  static int state = 0;  // 0 not tried, 1 ready, -1 failed
  if (state != 0) return state;
  state = -1;
  if (!make_camera()) return state;
  setenv("UPFW_SIM_ROOT", g_root, 1);
  // The partition table and drop_caches are only grepped and echoed into:
  // the shell answered in-process keeps them in memory.
  if (plat_init() != 0 || mem_shell_start() != 0 || mem_shell_keep("/proc/mtd") != 0 ||
      mem_shell_keep("/proc/sys/vm/drop_caches") != 0)
    return state;
  for (int i = 0; i < PART_COUNT; i++) {
    const std::string dev = "/dev/mtd" + std::to_string(i);
    size_t size = 0;
    if (mem_flash_take(dev.c_str()) != 0 || mem_flash_bytes(dev.c_str(), &size) == nullptr || size != kPartition)
      return state;
  }
  mem_flash_start(mem_shell_ops());
  sim_trace_enable(0);
  env_use_device_table(kEnvDevices);
  g_image = at_root("/image.bin");
  plat_set_literal_path(g_image.c_str());
  g_null = fopen("/dev/null", "w");
  if (g_null == nullptr || freopen("/dev/null", "w", stdout) == nullptr) return state;
  state = 1;
  return state;
}

// The environment: `n` bytes of data area, the rest zero, in copy 0 with a
// matching CRC; copy 1 is blank flash (no matching CRC).
void put_environment(const uint8_t *data, size_t n) {
  memset(g_env, 0, sizeof g_env);
  memcpy(g_env + ENV_DATA_OFFSET, data, n);
  g_env[ENV_FLAGS_OFFSET] = 1;
  le32_put(g_env + ENV_CRC_OFFSET, crc32(0, g_env + ENV_DATA_OFFSET, kEnvImage - ENV_DATA_OFFSET));
  size_t size = 0;
  memcpy(mem_flash_bytes("/dev/mtd1", &size), g_env, sizeof g_env);
}

// The image, with every named payload's CRC field made to match when `seal`.
void put_image(const uint8_t *data, size_t size, bool seal) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  if (seal && size >= UPFW_HEADER_SIZE) {
    upfw_header h;
    image_decode_header(data, &h);
    for (upfw_slot &s : h.slots) {
      if (!slot_has_payload(s) || s.offset > size || s.size > size - s.offset) continue;
      s.crc32 = crc32(0, data + s.offset, s.size);
    }
    image_encode_header(&h, reinterpret_cast<uint8_t *>(&bytes[0]));
  }
  if (!put_file("/image.bin", bytes.data(), bytes.size())) abort();
}

// Writes `text` into the camera file `path` unless `last` says it holds it.
void put_text_once(const char *path, const char *text, std::string *last) {
  if (*last == text) return;
  *last = put_text(path, text) ? text : "";
}

void put_camera_state(uint8_t flags) {
  mem_flash_fill(0xFF);
  const char *cmdline =
      flags & 1 ? "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs\n" : "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs\n";
  put_text_once("/proc/cmdline", cmdline, &g_cmdline);
  if (flags & 2)
    put_text("/tmp/ai_update", "");
  else
    unlink(at_root("/tmp/ai_update").c_str());
  char ai_type[8];
  snprintf(ai_type, sizeof ai_type, "%d\n", flags >> 4);
  put_text_once("/tmp/ai_type", ai_type, &g_ai_type);
}

// Failures after the first write that the dry run does not foretell: a
// record not stored (a boot loader aimed at the name of a "uboot" record
// the environment lacks, or a failed write-back), and a read-back against
// the CRC-32 of a slot that the verification passes over (unnamed, or
// without a payload, as the AI slot chosen by the AI type alone). A writer
// failure, or a read-back mismatch of a verified payload, is a disagreement.
bool unforeseeable(int result, const upfw_header &h) {
  const int code = result & 0x7F;
  if ((result & RUN_WRITE_FAILED) != 0 || result < 0) return false;
  if (code == NAND_UNKNOWN_PART || code == NAND_RECORD_NOT_STORED) return true;
  if (code != NAND_CRC_MISMATCH) return false;
  const struct {
    int bit, slot;
  } slots[] = {{RUN_SLOT_BOOT_LOADER, UPFW_BLD}, {RUN_SLOT_BOOT_LOADER, UPFW_BLD2}, {RUN_SLOT_KERNEL, UPFW_KER},
               {RUN_SLOT_FILESYS, UPFW_FS}, {RUN_SLOT_AI, UPFW_AI}};
  for (const auto &s : slots) {
    const upfw_slot &slot = h.slots[s.slot];
    if ((result & s.bit) != 0 && !(slot_is_named(slot) && slot_has_payload(slot))) return true;
  }
  return false;
}

// After a successful run: the record of the file system just written holds
// the image's file-system version and date.
void check_fs_record(int running, const upfw_header &h) {
  if (hs_env_open() != 0) abort();
  part_info rec{};
  const char *text = hs_getenv(running == 2 ? "fs1" : "fs2");
  if (text == nullptr) abort();
  part_info_parse(text, &rec);
  if (rec.ver != h.slots[UPFW_FS].version || rec.date != h.slots[UPFW_FS].date) abort();
  hs_env_close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 3 || set_up() != 1) return 0;
  const uint8_t flags = input[0];
  size_t env_len = (size_t)input[1] | (size_t)input[2] << 8;
  if (env_len > size - 3) env_len = size - 3;
  if (env_len > kEnvImage - ENV_DATA_OFFSET) env_len = kEnvImage - ENV_DATA_OFFSET;
  put_camera_state(flags);
  put_environment(input + 3, env_len);
  put_image(input + 3 + env_len, size - 3 - env_len, flags & 4);

  FILE *err = stderr;
  stderr = g_null;
  int plan_result = 1, run_result = 1;
  upfw_header header{};
  if (hs_env_open() == 0) {
    static install_plan plan;
    plan_read_image(g_image.c_str(), &plan);
    plan_result = plan_targets(&plan, PLAN_DRY_RUN);
    plan_release(&plan);
    image_get_header_info(g_image.c_str(), &header);
    if (hs_env_open() == 0) run_result = UPFW_run_update(g_image.c_str());
  }
  hs_env_close();
  stderr = err;

  if (mem_shell_unknown() != 0) {
    fprintf(stderr, "the run started a command that the fuzz target does not answer: %s\n", mem_shell_last_unknown());
    abort();
  }
  if (plan_result == RUN_OK && run_result != RUN_OK && !unforeseeable(run_result, header)) {
    fprintf(stderr, "the dry run said the run succeeds; the run returned %d\n", run_result);
    abort();
  }
  if (run_result == RUN_OK) check_fs_record(flags & 1 ? 2 : 1, header);
  return 0;
}
