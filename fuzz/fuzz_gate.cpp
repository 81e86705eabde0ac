// Fuzz target for the compatibility gate: everything it reads from the
// camera and the image header it judges, on a small sim camera.
//
// Input: byte 0 and byte 1 are switches (see below); the rest is cut at NUL
// bytes into: the product code (the "chipinfo" variable, or the identity
// EEPROM's bytes when there is no variable), the sensor marker text, the
// records "fs1", "fs2" and "uboot" (each "NAME=TEXT" goes into the
// environment as its value), the kernel command line, the MDIO read-data
// value, and then the image itself (all remaining bytes, NULs included;
// zero-filled to a whole header unless byte 1 says otherwise).
//
// The gate runs without storing (the dry run's form): a stored product
// code would write the whole environment back for each input. Its result
// must be one of its codes, with a terminated message for every refusal
// that has one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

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
constexpr uint8_t SHORT_IMAGE = 64;    // the image is exactly the remaining bytes
// Byte 1: the AI engine libraries present, one bit each.
const char *const ai_libs[] = {
    "/opt/app/libs/libvinlpr.so", "/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651",
    "/opt/app/libs/libfocus_reclp_lib.so", "/opt/app/libs/libmegface.so",
};

// The gate only reads the camera's files: each is written or removed only
// when this input wants it otherwise than the one before (nullptr: absent).
void keep(const fz::sim_root &cam, const char *rel, const std::string *bytes) {
  static std::map<std::string, std::string> now;  // files written, by path
  auto it = now.find(rel);
  if (bytes == nullptr) {
    if (it == now.end()) return;
    cam.remove_file(rel);
    now.erase(it);
  } else if (it == now.end() || it->second != *bytes) {
    cam.put(rel, *bytes);
    now[rel] = *bytes;
  }
}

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
  std::vector<std::string> field;
  size_t pos = 2;
  while (field.size() < 7) {
    const uint8_t *end = static_cast<const uint8_t *>(memchr(data + pos, 0, size - pos));
    const size_t len = end ? static_cast<size_t>(end - (data + pos)) : size - pos;
    field.emplace_back(reinterpret_cast<const char *>(data + pos), len);
    pos = end ? pos + len + 1 : size;
  }
  std::string image(reinterpret_cast<const char *>(data + pos), size - pos);
  if (!(sw & SHORT_IMAGE) && image.size() < UPFW_HEADER_SIZE) image.resize(UPFW_HEADER_SIZE, '\0');

  std::vector<std::string> env = {"fs1=" + field[2], "fs2=" + field[3], "uboot=" + field[4]};
  if (sw & CODE_IN_ENV) env.push_back("chipinfo=" + field[0]);
  fz::set_env(env);
  const std::string empty, mdio = "value=" + field[6] + "\n";
  keep(cam, "/dev/i2c-2", sw & EEPROM_BUS ? &field[0] : nullptr);
  keep(cam, "/tmp/sensor_type", sw & SENSOR_FILE ? &field[1] : nullptr);
  keep(cam, "/tmp/updbg", sw & DEBUG_MARKER ? &empty : nullptr);
  keep(cam, "/proc/cmdline", sw & CMDLINE_FILE ? &field[5] : nullptr);
  keep(cam, "/dev/mem", sw & PHY_WINDOW ? &empty : nullptr);
  keep(cam, "/sim/mdio", &mdio);
  for (size_t i = 0; i < sizeof ai_libs / sizeof ai_libs[0]; i++)
    keep(cam, ai_libs[i], libs & (1u << i) ? &empty : nullptr);
  const std::string image_path = cam.path("/tmp/image.bin");
  keep(cam, "/tmp/image.bin", &image);
  plat_set_literal_path(image_path.c_str());
  cam.clear_trace();

  char msg[UPFW_MSG_SIZE];
  memset(msg, 0x55, sizeof msg);
  out.begin();
  const int rc = upfw_precheck(image_path.c_str(), msg, false);
  out.end();
  if (!known_code(rc)) abort();
  if (rc != GATE_PASS && rc != GATE_NO_PART_TABLE && memchr(msg, '\0', sizeof msg) == nullptr) abort();

  // The AI check alone, on a product code of any content and length.
  char code[64] = {};
  memcpy(code, field[0].data(), field[0].size() < 32 ? field[0].size() : 32);
  upfw_header header;
  uint8_t head[UPFW_HEADER_SIZE] = {};
  memcpy(head, image.data(), image.size() < sizeof head ? image.size() : sizeof head);
  image_decode_header(head, &header);
  out.begin();
  const int ai = check_ai_upfw_val(&header, code, false);
  out.end();
  if (ai != AI_SUITS && ai != AI_MISMATCH) abort();
  if (code[32] != '\0') abort();  // the fix-up writes inside the code only
  return 0;
}
