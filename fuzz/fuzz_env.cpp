// Fuzz target for the boot environment store: two arbitrary environment
// copies are laid into a sim camera's /dev/mtd1 and /dev/mtd2, loaded, and
// then looked up, printed and changed.
//
// The copies are 2 KiB in 4 KiB erase blocks (the camera's are 256 KiB in
// 512 KiB blocks): the store takes its geometry from its device table, and
// the small one keeps the CRC passes and the write-backs cheap. The sim's
// shell commands (the write-back's sync) are answered in-process, and the
// two devices are kept in memory (fuzz/mem_flash.h): laying an input's
// copies in is a copy, and a flash page costs no file system call.
//
// Input: byte 0 selects which copies get a matching CRC (bit 0: copy 0,
// bit 1: copy 1; a copy without one is passed over by the load), bytes 1
// and 2 are the flags bytes, the rest is split in two halves, the data
// areas of the copies. Each half is repeated to fill its 2,043-byte area,
// so a half without a NUL makes an unterminated environment.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/crc32.h"
#define UPFW_TEST_SUPPORT_PLAIN
#include "fwenv/fwenv_test_support.h"
#include "fwenv/fwenv.h"
#include "fwenv/fwenv_internal.h"
#include "fuzz/mem_flash.h"
#include "fuzz/mem_shell.h"
#include "platform/platform.h"
#include "sim/sim.h"

namespace {

constexpr uint32_t kImage = 0x800;
constexpr uint32_t kBlock = 0x1000;
const env_device kDevices[2] = {
    {"/dev/mtd1", 0, kImage, kBlock, 1, 0},
    {"/dev/mtd2", 0, kImage, kBlock, 1, 0},
};
char g_root[64];
uint8_t g_image[kImage];
uint8_t *g_flash[3];  // the bytes of /dev/mtd1 and /dev/mtd2, in memory
FILE *g_null;

void cleanup(void) { env_fixture_remove_root(g_root); }

// Moves /dev/mtd1 and /dev/mtd2 into memory.
bool take_flash(void) {
  for (int n = 1; n <= 2; n++) {
    char dev[16];
    size_t size = 0;
    snprintf(dev, sizeof dev, "/dev/mtd%d", n);
    if (mem_flash_take(dev) != 0) return false;
    g_flash[n] = mem_flash_bytes(dev, &size);
    if (size < kImage) return false;
  }
  mem_flash_start(mem_shell_ops());
  return true;
}

int setup_once(void) {
  static int state = 0;  // 0 not tried, 1 ready, -1 failed
  if (state != 0) return state;
  const env_fixture_mtd nand = {"nand", 2 * kBlock, kBlock, nullptr};
  state = env_fixture_make_root(g_root, sizeof g_root, &nand, &nand, "/dev/shm") == 0 ? 1 : -1;
  if (state == 1) {
    atexit(cleanup);
    setenv("UPFW_SIM_ROOT", g_root, 1);
    if (plat_init() != 0 || mem_shell_start() != 0 || !take_flash()) state = -1;
    sim_trace_enable(0);
    env_use_device_table(kDevices);
    // Printing every input's variables and the store's complaints about
    // it would drown the fuzzer's output.
    g_null = fopen("/dev/null", "w");
    if (g_null == nullptr || freopen("/dev/null", "w", stdout) == nullptr) state = -1;
  }
  return state;
}

void put_copy(int n, uint8_t flags, bool seal, const uint8_t *part, size_t len) {
  uint8_t *data = g_image + ENV_DATA_OFFSET;
  const size_t data_size = kImage - ENV_DATA_OFFSET;
  if (len == 0) {
    memset(data, 0, data_size);
  } else {
    for (size_t i = 0; i < data_size; i += len) memcpy(data + i, part, len < data_size - i ? len : data_size - i);
  }
  g_image[ENV_FLAGS_OFFSET] = flags;
  uint32_t crc = crc32(0, data, data_size);
  if (!seal) crc = ~crc;
  for (int i = 0; i < 4; i++) g_image[ENV_CRC_OFFSET + i] = (uint8_t)(crc >> (8 * i));
  memcpy(g_flash[n], g_image, kImage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 3 || setup_once() != 1) return 0;
  const size_t half = (size - 3) / 2;
  put_copy(1, input[1], input[0] & 1, input + 3, half);
  put_copy(2, input[2], input[0] & 2, input + 3 + half, size - 3 - half);

  FILE *err = stderr;
  stderr = g_null;
  if (hs_env_open() == 0) {
    // A copy whose CRC matches is always taken over the built-in default.
    env_copy_info info;
    if (hs_env_copy_info(&info) != 0 || hs_env_defaulted() != ((input[0] & 3) == 0 ? 1 : 0)) abort();
    // Names that the tool looks up, a prefix, the empty name and one with "=".
    const char *names[] = {"bootargs", "bootcmd", "bootarg", "", "a=b", "chipinfo"};
    for (const char *name : names) {
      const char *value = hs_getenv(name);
      if (value != nullptr && strlen(value) >= kImage) abort();  // a value lies inside the area
    }
    hs_printenv();
    hs_setenv("bootcmd", "nand read 0x42000000 ker2 0x400000; bootm 0x42000000");
    hs_setenv2("bootargs", "ubi.mtd=fs2", "bootdelay", "");
  }
  hs_env_close();
  stderr = err;
  if (mem_shell_unknown() != 0) abort();  // a command the store runs is not answered here
  return 0;
}
