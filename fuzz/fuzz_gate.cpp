// Fuzz target for the compatibility gate: everything it reads from the
// camera and the image header it judges, on a small sim camera.
//
// Input: byte 0 and byte 1 are switches (see below); the rest is cut at NUL
// bytes into: the product code (the "chipinfo" variable, or the identity
// EEPROM's bytes when there is no variable), the sensor marker text, the
// records "fs1", "fs2" and "uboot" (each "NAME=TEXT" goes into the
// environment as its value), the kernel command line, the MDIO read-data
// value, and then the image itself (all remaining bytes, NULs included).
// The gate judges the image's header zero-filled to its whole size, taken
// from memory; with SHORT_IMAGE in byte 0 it reads the header from a file
// of exactly those bytes instead, as on the camera.
//
// The gate runs without storing (the dry run's form): a stored product
// code would write the whole environment back for each input. Its result
// must be one of its codes, with a terminated message for every refusal
// that has one.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compat/precheck.h"
#include "fuzz/parsers_support.h"
#include "image/upfw_image.h"

namespace {

// Byte 0.
constexpr uint8_t CODE_IN_ENV = 1;     // the product code is "chipinfo"
constexpr uint8_t EEPROM_BUS = 2;      // /dev/i2c-2 exists
constexpr uint8_t SENSOR_FILE = 4;     // /tmp/sensor_type exists
constexpr uint8_t DEBUG_MARKER = 8;    // /tmp/updbg: no date check
constexpr uint8_t PHY_WINDOW = 16;     // /dev/mem exists
constexpr uint8_t CMDLINE_FILE = 32;   // /proc/cmdline exists
constexpr uint8_t SHORT_IMAGE = 64;    // the image is a file of exactly the remaining bytes
// Byte 1: the AI engine libraries present, one bit each.
const char *const ai_libs[] = {
    "/opt/app/libs/libvinlpr.so", "/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651",
    "/opt/app/libs/libfocus_reclp_lib.so", "/opt/app/libs/libmegface.so",
};

bool known_code(int rc) {
  return rc == GATE_PASS || rc == GATE_FAIL || rc == GATE_NO_PART_TABLE || rc == GATE_WRONG_LINE ||
         rc == GATE_TOO_OLD;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fz::quiet out;
  static fz::sim_root cam;
  if (!cam.ready) abort();
  if (size < 2) return 0;
  const uint8_t sw = data[0], libs = data[1];

  // Seven text fields, then the image.
  std::string field[7];
  size_t pos = 2;
  for (std::string &f : field) {
    const uint8_t *end = static_cast<const uint8_t *>(memchr(data + pos, 0, size - pos));
    const size_t len = end ? static_cast<size_t>(end - (data + pos)) : size - pos;
    f.assign(reinterpret_cast<const char *>(data + pos), len);
    pos = end ? pos + len + 1 : size;
  }

  {
    fz::env_fill env;
    env.add("fs1=", 4, field[2].data(), field[2].size());
    env.add("fs2=", 4, field[3].data(), field[3].size());
    env.add("uboot=", 6, field[4].data(), field[4].size());
    if (sw & CODE_IN_ENV) env.add("chipinfo=", 9, field[0].data(), field[0].size());
  }
  // Each file present or absent as the switches say. The MDIO value is
  // read only through /dev/mem: without it the file stays as it was (a
  // change in the sim's folder costs a change notice).
  const std::string empty, mdio = "value=" + field[6] + "\n";
  cam.keep("/dev/i2c-2", sw & EEPROM_BUS ? &field[0] : nullptr);
  cam.keep("/tmp/sensor_type", sw & SENSOR_FILE ? &field[1] : nullptr);
  cam.keep("/tmp/updbg", sw & DEBUG_MARKER ? &empty : nullptr);
  cam.keep("/proc/cmdline", sw & CMDLINE_FILE ? &field[5] : nullptr);
  cam.keep("/dev/mem", sw & PHY_WINDOW ? &empty : nullptr);
  if (sw & PHY_WINDOW) cam.keep("/sim/mdio", &mdio);
  for (size_t i = 0; i < sizeof ai_libs / sizeof ai_libs[0]; i++)
    cam.keep(ai_libs[i], libs & (1u << i) ? &empty : nullptr);
  // The image header comes from memory, except with SHORT_IMAGE: then the
  // image is a file of exactly the remaining bytes and the gate reads it as
  // on the camera (short images, the header reader).
  upfw_header header;
  uint8_t head[UPFW_HEADER_SIZE] = {};
  memcpy(head, data + pos, size - pos < sizeof head ? size - pos : sizeof head);
  image_decode_header(head, &header);
  static const std::string image_path = cam.path("/tmp/image.bin");
  if (sw & SHORT_IMAGE) {
    const std::string image(reinterpret_cast<const char *>(data + pos), size - pos);
    cam.keep("/tmp/image.bin", &image);
    plat_set_literal_path(image_path.c_str());
  }

  char msg[UPFW_MSG_SIZE];
  memset(msg, 0x55, sizeof msg);
  out.begin();
  const int rc = sw & SHORT_IMAGE ? upfw_precheck(image_path.c_str(), msg, false) : upfw_precheck_header(header, msg, false);
  out.end();
  if (!known_code(rc)) abort();
  if (rc != GATE_PASS && rc != GATE_NO_PART_TABLE && memchr(msg, '\0', sizeof msg) == nullptr) abort();

  // The AI check alone, on a product code of any content and length.
  char code[64] = {};
  memcpy(code, field[0].data(), field[0].size() < 32 ? field[0].size() : 32);
  out.begin();
  const int ai = check_ai_upfw_val(&header, code, false);
  out.end();
  if (ai != AI_SUITS && ai != AI_MISMATCH) abort();
  if (code[32] != '\0') abort();  // the fix-up writes inside the code only
  return 0;
}
