// The on-flash layout of one environment copy and the built-in default
// environment. Pure functions: no device access, usable by the sim camera
// tool to lay out a camera and by tests to build copies.
#include "fwenv/fwenv.h"

#include <cstring>

#include "common/crc32.h"
#include "common/le.h"
#include "fwenv/fwenv_internal.h"

// The boot loader's own fallback: net boot, five seconds of boot delay and
// the console speed. Three entries, each with its NUL, then the terminating
// empty string: one explicit NUL and the literal's own.
#define ENV_DEFAULT_TEXT                                                        \
  "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} " \
  "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm\0"   \
  "bootdelay=5\0"                                                               \
  "baudrate=115200\0\0"
static_assert(sizeof(ENV_DEFAULT_TEXT) == DEFAULT_ENVIRONMENT_SIZE,
              "the default environment is 180 bytes");
const char default_environment[DEFAULT_ENVIRONMENT_SIZE] = ENV_DEFAULT_TEXT;
#undef ENV_DEFAULT_TEXT

int env_build_image(uint8_t *image, size_t image_size, uint8_t flags,
                    const char *const *entries, size_t count) {
  if (image == nullptr || image_size <= ENV_DATA_OFFSET) return -1;
  const size_t data_size = image_size - ENV_DATA_OFFSET;
  // Room: every entry with its NUL, plus the terminating empty string.
  size_t need = 1;
  for (size_t i = 0; i < count; i++) {
    if (entries[i] == nullptr) return -1;
    need += strlen(entries[i]) + 1;
    if (need > data_size) return -1;
  }
  uint8_t *data = image + ENV_DATA_OFFSET;
  memset(data, 0, data_size);
  size_t pos = 0;
  for (size_t i = 0; i < count; i++) {
    const size_t len = strlen(entries[i]) + 1;
    memcpy(data + pos, entries[i], len);
    pos += len;
  }
  image[ENV_FLAGS_OFFSET] = flags;
  le32_put(image + ENV_CRC_OFFSET, crc32(0, data, data_size));
  return 0;
}
