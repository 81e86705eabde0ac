// The compatibility gate: before anything is written, decides whether an
// update image suits this camera. The rules compare the image's firmware
// version and dates with the installed partition records, the product code
// and its AI type, the image sensor and the Ethernet PHY; the first rule
// that refuses decides, and its explanation goes to the caller's message
// buffer (and from there to the result log).
#include "compat/precheck.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/fwwords.h"
#include "common/fwtypes.h"
#include "compat/gate_rules.h"
#include "compat/phy_probe.h"
#include "compat/product_id.h"
#include "fwenv/fwenv.h"
#include "platform/platform.h"
#include "bank/boot_bank.h"
#include "bank/part_table.h"

namespace {

// Last boot-loader date that a camera with 1 GiB of DDR must not go back to.
constexpr uint32_t BLD_1G_LAST_BAD_DATE = 0x07E50416;  // 2021-04-22
constexpr int BLD_VARIANT_1G = 5;
constexpr int JL1101_PHY_ID = 0x937C;
constexpr size_t SENSOR_TEXT_MAX = 32;
constexpr size_t PRODUCT_BUF_SIZE = 64;

// Formats the refusal into the message buffer, reports it in perror's
// manner and returns the rule's code.
__attribute__((format(printf, 3, 4))) int refuse(char *msg, int code, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(msg, UPFW_MSG_SIZE, fmt, args);
  va_end(args);
  perror(msg);
  return code;
}

int refuse_line(char *msg, int code, const char *text) { return refuse(msg, code, "%s\n", text); }

// Looks up the record stored under `name`; an absent variable reads as zero.
part_info lookup_record(const char *name) {
  part_info r;
  memset(&r, 0, sizeof r);
  const char *text = hs_getenv(name);
  if (text != nullptr) part_info_parse(text, &r);
  return r;
}

bool marker_exists(const char *path) { return plat_access(path, F_OK) == 0; }

// Reads the image header; 0, or the refusal code with the message set.
int read_header(const char *image_path, upfw_header *header, char *msg) {
  int fd = image_path != nullptr ? plat_open(image_path, O_RDONLY) : -1;
  if (fd < 0) return upfw_precheck_unreadable(true, msg);
  // A short image sets no error of its own: the reader clears errno, so the
  // refusal reports "Success", not an older error.
  const image_header_read got = image_read_header(fd, header);
  int saved_errno = errno;
  plat_close(fd);
  errno = saved_errno;
  if (got != IMAGE_HEADER_OK) return upfw_precheck_unreadable(false, msg);
  return GATE_PASS;
}

// The sensor name of the camera, up to 32 bytes of the sensor marker file;
// empty when the file is missing. Opened without waiting: a FIFO in the
// marker's place would otherwise hold the gate for ever; it reads as empty.
void read_sensor_text(char *text) {
  int fd = plat_open("/tmp/sensor_type", O_RDONLY | O_NONBLOCK);
  if (fd < 0) return;
  ssize_t n = plat_read(fd, text, SENSOR_TEXT_MAX);
  if (n < 0) memset(text, 0, SENSOR_TEXT_MAX);
  plat_close(fd);
}

// Date check: no image older than the running bank's file system, unless a
// debug marker allows it.
int check_downgrade(const fw_info &fw, char *msg) {
  if (marker_exists("/tmp/updbg") || marker_exists("/mnt/nand2/updbg")) return GATE_PASS;
  ptb table;
  if (flprog_get_part_table(&table) < 0) {
    // The text names the table reader as camera logs and scripts know it.
    fprintf(stderr, "flprog_get_part_table faild!\n");
    return GATE_NO_PART_TABLE;
  }
  int bank = get_current_fs();
  uint32_t installed = table.records[bank == 1 ? PART_FS1 : PART_FS2].date;
  if (installed > fw.date)
    return refuse(msg, GATE_TOO_OLD, "The time of update_firmware[%d.%d.%d] < cur_firmware[%d.%d.%d]\n", fw.year,
                  fw.month, fw.day, static_cast<int>(date_year(installed)), static_cast<int>(date_month(installed)),
                  static_cast<int>(date_day(installed)));
  return GATE_PASS;
}

// Version checks: the lowest firmware version or date that each camera
// model, boot-loader memory build, image sensor and Ethernet PHY needs.
int check_versions(const fw_info &fw, const upfw_header &header, const char *code, char *msg) {
  if (fw_version_lt(fw, 7, 77)) return refuse_line(msg, GATE_TOO_OLD, "ZU300/VA300 version must >= XX.7.0.77.");

  part_info uboot = lookup_record("uboot");
  if (static_cast<int>(ver_variant(uboot.ver)) == BLD_VARIANT_1G && header.slots[UPFW_BLD].date <= BLD_1G_LAST_BAD_DATE)
    return refuse_line(msg, GATE_TOO_OLD, "1G ddr can not be degrade to 2021.4.25.");

  char sensor[SENSOR_TEXT_MAX + 1] = {};
  read_sensor_text(sensor);
  bool r7_79_early = fw_version_lt(fw, 7, 79) || (fw_version_eq(fw, 7, 79) && fw_date_early(fw));

  if (sensor_matches(sensor, "imx334") && fw_version_lt(fw, 7, 78))
    return refuse(msg, GATE_TOO_OLD, "imx33444 Sensor version[%d][%d] must >= 7.0.78 \n", fw.major, fw.build);
  if (sensor_matches(sensor, "sc200ai") && r7_79_early)
    return refuse(msg, GATE_TOO_OLD, "new sensor[sc200ai] , date[%d, %d, %d], version must >= XX.7.0.79-r7\n", fw.year,
                  fw.month, fw.day);
  if (code[6] == '6' && code[7] == '1' && fw_version_lt(fw, 7, 78))
    return refuse_line(msg, GATE_TOO_OLD, "ptzBullet version must >= 78 \n");
  if (code[16] == 'X' && fw_version_lt(fw, 7, 78))
    return refuse_line(msg, GATE_TOO_OLD, "miniptzdome(20X) version must >= 78 \n");
  if (code[13] == '6' && r7_79_early)
    return refuse(msg, GATE_TOO_OLD, "speedome V3.1(GD+(-5)), date[%d, %d, %d], version must >= XX.7.0.79-r7\n",
                  fw.year, fw.month, fw.day);
  if (code[6] == '6' && code[7] == '6' && (code[21] == '8' || code[21] == '9') &&
      (fw_version_lt(fw, 8, 1) || (fw_version_eq(fw, 8, 1) && fw_date_lt(fw.date, 2022, 5, 23))))
    return refuse(msg, GATE_TOO_OLD, "LPRV2 filLight or wiegand, date[%d, %d, %d], version must >= XX.8.0.1-r1-c5\n",
                  fw.year, fw.month, fw.day);
  // The probe runs on every camera that gets this far.
  if (get_net_phy_id(3, 2) == JL1101_PHY_ID && fw_version_lt(fw, 8, 1))
    return refuse(msg, GATE_TOO_OLD, "new_phy[JL1101-N032C], version must >= XX.8.0.1\n");
  if (code[13] == '7' && fw_version_lt(fw, 8, 2))
    return refuse_line(msg, GATE_TOO_OLD, "SpeedDomeV3B(wiper) version must >= XX.8.0.2 \n");
  return GATE_PASS;
}

}  // namespace

int upfw_precheck_unreadable(bool open_failed, char *msg) {
  return refuse_line(msg, GATE_FAIL, open_failed ? "open output imager" : "read output imager");
}

int check_ai_upfw_val(const upfw_header *header, char *code, bool store) {
  if (header == nullptr || code == nullptr) return AI_MISMATCH;
  uint64_t mask = header->ai_upfw_val;
  printf("====ai_upfw_val=%lld======\n", static_cast<long long>(mask));
  update_chipinfo_ai_type(code, store);
  int bit = ai_mask_bit(code);
  if (bit >= 0) return (mask >> bit) & 1 ? AI_SUITS : AI_MISMATCH;
  // A camera without an AI type of its own refuses images that carry the
  // generic AI engine.
  return mask & (1u << GENERIC_AI_BIT) ? AI_MISMATCH : AI_SUITS;
}

int upfw_precheck(const char *image_path, char *msg, bool store) {
  char scratch[UPFW_MSG_SIZE];
  if (msg == nullptr) msg = scratch;

  upfw_header header;
  int rc = read_header(image_path, &header, msg);
  if (rc != GATE_PASS) return rc;
  return upfw_precheck_header(header, msg, store);
}

int upfw_precheck_header(const upfw_header &header, char *msg, bool store) {
  char scratch[UPFW_MSG_SIZE];
  if (msg == nullptr) msg = scratch;
  int rc;

  fw_info fw = fw_info_make(header.slots[UPFW_FS].version, header.slots[UPFW_FS].date);
  printf("==date:%d, %d, %d==\n", fw.year, fw.month, fw.day);
  char version[VER_TEXT_SIZE];
  printf("version = %s\n", ver_format(header.slots[UPFW_FS].version, version, sizeof version));

  // Product line check: the firmware's product line must be installed in
  // one bank.
  if (static_cast<int>(ver_line(lookup_record("fs1").ver)) != fw.line) {
    int fs2_line = static_cast<int>(ver_line(lookup_record("fs2").ver));
    if (fs2_line != fw.line)
      return refuse(msg, GATE_WRONG_LINE, "CPU not match firmware, version[%d, %d], update exit.", fs2_line, fw.line);
  }

  rc = check_downgrade(fw, msg);
  if (rc != GATE_PASS) return rc;

  // Zero beyond the code's 32 characters, so it is always terminated and
  // every position read below lies inside the buffer.
  char code[PRODUCT_BUF_SIZE] = {};
  if (get_product_chipinfo(code, store) != 0) return refuse_line(msg, GATE_FAIL, "Can't read chipinfo.");
  printf("\n$$$$$$ product=%s \n\n", code);

  if (check_ai_upfw_val(&header, code, store) != AI_SUITS) return refuse_line(msg, GATE_FAIL, "Firmware Update AI Failed!");

  return check_versions(fw, header, code, msg);
}
