// The camera's product code: kept in the boot environment variable
// "chipinfo", read once from the DM2016 identity EEPROM (device 0xA0 on I2C
// bus 2) when the variable is missing, and a fixed fallback code when the
// EEPROM cannot be read. Also the AI-type fix-up, which corrects the AI type
// code (positions 26 and 27) after the AI engine libraries on the camera.
#include "compat/product_id.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/strbuf.h"
#include "compat/gate_rules.h"
#include "fwenv/fwenv.h"
#include "platform/platform.h"

const char product_code_fallback[] = "QV7K2T63RW4PB0DG0ZY0H0J8LF007Q2X";

namespace {

constexpr unsigned long I2C_SLAVE_REQUEST = 0x0703;
constexpr unsigned long I2C_REG_WIDTH_REQUEST = 0x0709;
constexpr unsigned long I2C_DATA_WIDTH_REQUEST = 0x070A;
constexpr unsigned long DM2016_DEVICE_ADDRESS = 0xA0;
constexpr const char *CHIPINFO_VAR = "chipinfo";

// Copies the text of `code` (up to its end, at most 32 characters) into the
// caller's zeroed buffer; the buffer's own zero bytes terminate it.
void copy_code(char *buffer, const char *code) {
  memcpy(buffer, code, str_len_bounded(code, PRODUCT_CODE_LEN));
}

void set_type_code(char *code, const char *type) {
  code[AI_TYPE_POS] = type[0];
  code[AI_TYPE_POS + 1] = type[1];
}

bool lib_exists(const char *path) { return plat_access(path, F_OK) == 0; }

}  // namespace

int dm2016_i2c_open(void) {
  int fd = plat_open("/dev/i2c-2", O_RDWR);
  if (fd < 0) {
    printf("Unable to open i2c bus 2!!!\n");
    return fd;
  }
  plat_i2c_ioctl(fd, I2C_SLAVE_REQUEST, DM2016_DEVICE_ADDRESS);
  return fd;
}

int dm2016_i2c_close(int fd) { return plat_close(fd); }

int read_dm2016_eeprom(int fd, unsigned start, unsigned count, uint8_t *buffer) {
  if (buffer == nullptr) return -1;
  // One-byte register addresses and one-byte data items.
  plat_i2c_ioctl(fd, I2C_REG_WIDTH_REQUEST, 0);
  plat_i2c_ioctl(fd, I2C_DATA_WIDTH_REQUEST, 0);
  for (unsigned addr = start; addr < start + count; addr++) {
    uint8_t *byte = buffer + (addr - start);
    *byte = static_cast<uint8_t>(addr & 0xFF);
    ssize_t n = plat_i2c_read_byte(fd, byte);
    if (n < 0) {
      printf("dm2016 read addr 0x%x error. \n", addr);
      return static_cast<int>(n);
    }
  }
  return 0;
}

int set_product_chipinfo(const char *code) {
  if (code == nullptr) return -1;
  if (hs_setenv(CHIPINFO_VAR, code) != 0) return -1;
  const char *stored = hs_getenv(CHIPINFO_VAR);
  if (stored == nullptr || strcmp(stored, code) != 0) return -1;
  return 0;
}

int get_product_chipinfo(char *buffer, bool store) {
  if (buffer == nullptr) return -1;
  const char *stored = hs_getenv(CHIPINFO_VAR);
  if (stored != nullptr) {
    copy_code(buffer, stored);
    return 0;
  }

  // No variable yet: read the identity EEPROM once and keep what it holds.
  char work[PRODUCT_CODE_LEN + 1] = {};
  int fd = dm2016_i2c_open();
  int rc = read_dm2016_eeprom(fd, 0, PRODUCT_CODE_LEN, reinterpret_cast<uint8_t *>(work));
  if (fd >= 0) dm2016_i2c_close(fd);

  if (rc != 0) {
    // The fallback code fills all 32 positions; the zeroed buffer ends it.
    memcpy(buffer, product_code_fallback, PRODUCT_CODE_LEN);
    return 0;
  }
  if (!store || set_product_chipinfo(work) == 0) copy_code(buffer, work);
  return 0;
}

int update_chipinfo_ai_type(char *code, bool store_code) {
  if (code == nullptr) return 0;
  bool store = false;
  if (ai_capable_fixup(static_cast<unsigned char>(code[AI_DIGIT_POS]))) {
    const char *type = code + AI_TYPE_POS;
    if (strncmp(type, "20", 2) == 0) {
      set_type_code(code, "1C");
      store = true;
    } else if (strncmp(type, "30", 2) == 0) {
      set_type_code(code, "1B");
      store = true;
    } else if (strncmp(type, "00", 2) == 0) {
      // The first installed LPR engine decides.
      if (lib_exists("/opt/app/libs/libvinlpr.so")) {
        set_type_code(code, "1C");
        store = true;
      } else if (lib_exists("/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651")) {
        set_type_code(code, "1B");
        store = true;
      } else if (lib_exists("/opt/app/libs/libfocus_reclp_lib.so")) {
        set_type_code(code, "10");
        store = true;
      }
    }
  } else {
    // A camera without AI capability keeps its code stored on every run,
    // with the face engine's type when that engine is installed.
    if (lib_exists("/opt/app/libs/libmegface.so")) set_type_code(code, "2A");
    store = true;
  }
  if (store && store_code) {
    set_product_chipinfo(code);
    printf("====update=chipinfo=%s======\n", code);
  }
  return 0;
}
