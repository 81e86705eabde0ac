/*
 * Tests for the product code and the AI-type fix-up on a simulated camera: each case lays files
 * such as dev/i2c-2, sim/faults and the AI libraries into a fresh camera, calls
 * get_product_chipinfo, update_chipinfo_ai_type, check_ai_upfw_val or upfw_precheck, and compares
 * the code, the "chipinfo" variable, the captured standard output and the traced I2C reads. The
 * EEPROM tests restart the camera after laying its files, and each case asserts the starting value
 * of "chipinfo" so that the source under test is the one that answers.
 */
#include "compat/product_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/compat_test_support.h"
#include "compat/precheck.h"

using namespace compat_fixture;

namespace {

// The code under test prints with printf, so stdout is flushed first; otherwise buffered text
// would miss the capture.
std::string stdout_of_capture() {
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// An absent variable becomes "<absent>", so absent and empty ("") variables compare as different
// values.
std::string chipinfo_value() {
  const char *v = hs_getenv("chipinfo");
  return v ? std::string(v) : std::string("<absent>");
}

// 32 EEPROM bytes (plus some beyond, never read) as dev/i2c-2 holds them.
std::string eeprom_bytes(const std::string &first32) {
  std::string bytes = first32;
  // Short inputs are padded with 'E' to exactly 32 bytes; the trailing text lies past the code, so
  // any read beyond address 0x1f would show up in the trace count.
  bytes.resize(32, 'E');
  return bytes + "BEYOND-THE-CODE";
}

TEST(ProductId, CodeFromEachOfItsSources) {
  const std::string sample = "TSV6A2B0C1D2E3F4G5H40J8K9L000MXY";
  // 9 bytes plus 23 of 0x80 make 32 bytes with no zero, so the whole code is every byte as read,
  // '=' and newline included.
  std::string odd_bytes = "AB=\n\xff\x01 CD" + std::string(23, '\x80');
  // The table covers these cases: a variable longer than 32 gives only its first 32 characters
  // while the variable keeps its full text; an empty variable still counts as present, so the
  // EEPROM is not read; in the fault row the sixth traced read (address 0x5) fails, so the
  // fallback is handed out and nothing is stored.
  struct row {
    const char *what;
    const char *chipinfo;     // nullptr: variable absent
    const char *eeprom;       // nullptr: no bus; else the first 32 bytes
    size_t eeprom_len;
    const char *faults;       // sim/faults content
    std::string code;         // expected product code
    std::string stored;       // expected "chipinfo" afterwards
    const char *out;          // expected standard output ("" none)
    int i2c_reads;            // traced byte reads
  } rows[] = {
      {"variable set", sample.c_str(), nullptr, 0, "", sample, sample, "", 0},
      {"variable longer than 32", "0123456789abcdefghijABCDEFGHIJ++overlong", sample.c_str(), 32, "",
       "0123456789abcdefghijABCDEFGHIJ++", "0123456789abcdefghijABCDEFGHIJ++overlong", "", 0},
      {"empty variable", "", sample.c_str(), 32, "", "", "", "", 0},
      {"eeprom read and stored", nullptr, sample.c_str(), 32, "", sample, sample, "", 32},
      {"eeprom zero byte early", nullptr, "SHORTCODE\0XXXXXXXXXXXXXXXXXXXXXX", 32, "", "SHORTCODE", "SHORTCODE", "",
       32},
      {"eeprom zero byte first", nullptr, "\0ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 32, "", "", "", "", 32},
      {"eeprom any bytes", nullptr, odd_bytes.c_str(), 32, "", odd_bytes, odd_bytes, "", 32},
      {"bus missing", nullptr, nullptr, 0, "", product_code_fallback, "<absent>",
       "Unable to open i2c bus 2!!!\ndm2016 read addr 0x0 error. \n", 0},
      {"byte read fails", nullptr, sample.c_str(), 32, "i2cread /dev/i2c-2 6\n", product_code_fallback, "<absent>",
       "dm2016 read addr 0x5 error. \n", 6},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    OPEN_CAMERA_OR_SKIP(cam);
    if (r.chipinfo != nullptr) {
      ASSERT_EQ(hs_setenv("chipinfo", r.chipinfo), 0);
    }
    ASSERT_EQ(chipinfo_value(), r.chipinfo ? r.chipinfo : "<absent>") << "template camera has a product code";
    if (r.eeprom != nullptr) {
      cam.put("dev/i2c-2", eeprom_bytes(std::string(r.eeprom, r.eeprom_len)));
    } else {
      cam.remove("dev/i2c-2");
    }
    cam.put("sim/faults", r.faults);
    cam.restart();

    char buffer[64];
    // The buffer is zeroed because the code's end is the buffer's own zero bytes; the 32 bytes
    // beyond PRODUCT_CODE_LEN show any write past the code.
    memset(buffer, 0, sizeof buffer);
    testing::internal::CaptureStdout();
    int rc = get_product_chipinfo(buffer);
    std::string out = stdout_of_capture();

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(buffer), r.code);
    for (size_t i = 32; i < sizeof buffer; i++) ASSERT_EQ(buffer[i], 0) << "wrote past 32 bytes at " << i;
    EXPECT_EQ(chipinfo_value(), r.stored);
    EXPECT_EQ(out, r.out);
    // The expected counts are 0 when the variable exists, even when it is empty, 32 for a full
    // read, and 6 when the sixth read fails.
    EXPECT_EQ(trace_count(cam, "i2cread"), r.i2c_reads);
    EXPECT_EQ(fds_open_on(cam, "dev/i2c-2"), 0) << "bus left open";
    // A full read starts at address 0 with a count of 32, so it runs from 0x00 through 0x1f.
    if (r.i2c_reads == 32) {
      std::vector<std::string> reads = trace_lines(cam, "i2cread");
      EXPECT_EQ(reads.front(), "i2cread /dev/i2c-2 0x00");
      EXPECT_EQ(reads.back(), "i2cread /dev/i2c-2 0x1f");
    }
  }
  // A null buffer returns -1 before the environment is looked at.
  EXPECT_EQ(get_product_chipinfo(nullptr), -1);
}

// EEPROMs that hold fewer than 32 bytes: a read past the end returns no
// byte and leaves the register address in its place, so an empty EEPROM
// gives an empty code (address 0 is a zero byte). A code that cannot be
// stored is not handed out either.
TEST(ProductId, EepromShortOrUnstorable) {
  // For a 10-byte EEPROM, addresses 10 to 31 return no byte and keep the register address that
  // read_dm2016_eeprom put in their place, so the code is "ABCDEFGHIJ" followed by the bytes 0x0a
  // to 0x1f.
  std::string tail;  // addresses 0x0a to 0x1f, left where no byte was read
  for (int a = 10; a < 32; a++) tail += static_cast<char>(a);
  // When both writes to mtd1 and mtd2 fail, set_product_chipinfo fails and copy_code is skipped,
  // so the caller's buffer stays empty.
  struct row {
    const char *what;
    std::string eeprom;  // whole content of dev/i2c-2
    const char *faults;
    std::string code;
    bool stored;  // "chipinfo" holds the code afterwards
  } rows[] = {
      {"empty EEPROM", "", "", "", true},
      {"ten bytes", "ABCDEFGHIJ", "", "ABCDEFGHIJ" + tail, true},
      {"store fails", "TSV6A2B0C1D2E3F4G5H40J8K9L000MXY", "write /dev/mtd1 *\nwrite /dev/mtd2 *\n", "", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    OPEN_CAMERA_OR_SKIP(cam);
    ASSERT_EQ(chipinfo_value(), "<absent>");
    cam.put("dev/i2c-2", r.eeprom);
    cam.put("sim/faults", r.faults);
    cam.restart();

    char buffer[64];
    memset(buffer, 0, sizeof buffer);
    testing::internal::CaptureStdout();
    // Standard error is captured and thrown away so that any text the store writes there stays out
    // of the test log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_product_chipinfo(buffer), 0);
    std::string out = stdout_of_capture();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(buffer), r.code);
    for (size_t i = 32; i < sizeof buffer; i++) ASSERT_EQ(buffer[i], 0) << "wrote past 32 bytes at " << i;
    // The variable is compared only in rows where the store succeeds.
    if (r.stored) {
      EXPECT_EQ(chipinfo_value(), r.code);
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(trace_count(cam, "i2cread"), 32);
    EXPECT_EQ(fds_open_on(cam, "dev/i2c-2"), 0) << "bus left open";
  }
}

// The stored code survives a reload: the EEPROM is read only once.
TEST(ProductId, EepromCodeIsKeptInTheEnvironment) {
  OPEN_CAMERA_OR_SKIP(cam);
  cam.put("dev/i2c-2", eeprom_bytes("EEPROMCODE0123456789ABCDEFGHIJKL"));
  char first[64] = {};
  ASSERT_EQ(get_product_chipinfo(first), 0);
  // The environment is closed and reopened, so the second call sees the variable as reloaded
  // rather than as it was held in memory.
  hs_env_close();
  cam.put("dev/i2c-2", eeprom_bytes("CHANGEDCODE123456789ABCDEFGHIJKL"));
  cam.restart();
  ASSERT_EQ(hs_env_open(), 0);
  char second[64] = {};
  ASSERT_EQ(get_product_chipinfo(second), 0);
  EXPECT_STREQ(second, "EEPROMCODE0123456789ABCDEFGHIJKL");
  EXPECT_EQ(trace_count(cam, "i2cread"), 0);
}

// Position 19 holds the digit that decides AI capability and positions 26 and 27 hold the type.
// With digit '4', type "00" and both focus and vinlpr present, the result is "1C", because vinlpr
// is checked first. Non-capable digits ('0', 'C', 'c', '8') are stored on every run and take "2A"
// only when megface is present, whatever LPR library exists.
TEST(ProductId, AiTypeFixupRewritesAndStores) {
  const char *vinlpr = "opt/app/libs/libvinlpr.so";
  const char *lprsdk = "opt/app/libs/liblprsdk_ff_arm.so.2.0.2651";
  const char *focus = "opt/app/libs/libfocus_reclp_lib.so";
  const char *megface = "opt/app/libs/libmegface.so";
  struct row {
    char digit;
    const char *type;
    std::vector<const char *> libs;
    const char *new_type;
    bool stored;
  } rows[] = {
      {'5', "20", {}, "1C", true},
      {'5', "30", {}, "1B", true},
      {'5', "1A", {megface}, "1A", false},
      {'4', "00", {focus}, "10", true},
      {'4', "00", {focus, vinlpr}, "1C", true},
      {'4', "00", {focus, lprsdk}, "1B", true},
      {'D', "00", {megface}, "00", false},
      {'f', "20", {megface}, "1C", true},
      {'0', "1C", {megface}, "2A", true},
      {'0', "00", {}, "00", true},
      {'C', "20", {}, "20", true},  // "C" is not capable for the fix-up
      {'c', "00", {megface, vinlpr}, "2A", true},
      {'8', "1B", {}, "1B", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(1, r.digit) + "/" + r.type);
    OPEN_CAMERA_OR_SKIP(cam);
    run("mkdir -p '" + cam.path("opt/app/libs") + "'");
    for (const char *lib : r.libs) cam.put(lib, "lib");
    ASSERT_EQ(hs_setenv("chipinfo", "before"), 0);

    char code[64] = {};
    std::string start = product_code({{19, r.digit}, {26, r.type[0]}, {27, r.type[1]}});
    memcpy(code, start.data(), start.size());
    std::string expect = product_code({{19, r.digit}, {26, r.new_type[0]}, {27, r.new_type[1]}});

    testing::internal::CaptureStdout();
    EXPECT_EQ(update_chipinfo_ai_type(code), 0);
    std::string out = stdout_of_capture();
    EXPECT_EQ(std::string(code), expect);
    EXPECT_EQ(chipinfo_value(), r.stored ? expect : "before");
    EXPECT_EQ(out, r.stored ? "====update=chipinfo=" + expect + "======\n" : "");

    // A camera that is not capable stores its code on every run.
    if (r.stored && r.new_type == std::string(r.type)) {
      ASSERT_EQ(hs_setenv("chipinfo", "again"), 0);
      update_chipinfo_ai_type(code);
      EXPECT_EQ(chipinfo_value(), expect);
    }
  }
}

// The empty code has a zero at position 19, so it is not capable; "2A" is written at positions 26
// and 27, but byte 0 is still zero, so the stored text is "".
TEST(ProductId, FixupOfEmptyCodeStaysInsideItsBuffer) {
  OPEN_CAMERA_OR_SKIP(cam);
  run("mkdir -p '" + cam.path("opt/app/libs") + "'");
  cam.put("opt/app/libs/libmegface.so", "lib");
  char code[33] = {};
  EXPECT_EQ(update_chipinfo_ai_type(code), 0);
  EXPECT_EQ(chipinfo_value(), "");  // stored as the text it is
  EXPECT_EQ(code[26], '2');
  EXPECT_EQ(code[27], 'A');
  EXPECT_EQ(code[32], 0);
}

// Most codes appear in a pair of rows, one mask that suits and one that is refused. The printed
// mask must begin the output.
TEST(ProductId, AiCheckAgainstTheImageMask) {
  struct row {
    char digit;
    const char *type;
    uint64_t mask;
    bool megface;
    int rc;
  } rows[] = {
      {'4', "00", 0x10, false, 0},  {'4', "00", 0x01, false, -1}, {'4', "50", 0x11, false, 0},
      {'C', "00", 0x10, false, 0},  {'c', "60", 0x10, false, 0},  {'0', "00", 0x10, false, -1},
      {'0', "00", 0x01, false, 0},  {'0', "00", 0x00, false, 0},  {'4', "1A", 0x08, false, 0},
      {'4', "1A", 0x10, false, -1}, {'4', "20", 0x02, false, 0},  {'4', "20", 0x10, false, -1},
      {'0', "77", 0x40, true, 0},   {'0', "77", 0x10, true, -1},  {'4', "99", 0x00, false, 0},
      {'4', "99", 0x10, false, -1}, {'4', "40", 0x100, false, 0}, {'4', "1D", 0x80, false, 0},
      {'4', "1D", ~0x80ull, false, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.digit << "/" << r.type << " mask " << r.mask);
    OPEN_CAMERA_OR_SKIP(cam);
    if (r.megface) {
      run("mkdir -p '" + cam.path("opt/app/libs") + "'");
      cam.put("opt/app/libs/libmegface.so", "lib");
    }
    char code[64] = {};
    std::string start = product_code({{19, r.digit}, {26, r.type[0]}, {27, r.type[1]}});
    memcpy(code, start.data(), start.size());
    upfw_header h = make_header({0x2d080002, date_word(2024, 1, 15), 0, r.mask});
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_ai_upfw_val(&h, code), r.rc);
    std::string out = stdout_of_capture();
    // The expected text is the mask as a signed decimal, so the ~0x80 mask (0xFFFFFFFFFFFFFF7F) is
    // expected as -129.
    EXPECT_EQ(out.find("====ai_upfw_val=" + std::to_string(static_cast<long long>(r.mask)) + "======\n"), 0u) << out;
  }
}

// A camera whose EEPROM cannot be read runs on the fallback code, which
// the AI fix-up then keeps in the environment: later runs read no EEPROM.
TEST(ProductId, FallbackCodeIsStoredByTheGate) {
  // With the bus removed, the fallback code reaches the gate and the fix-up stores it, since its
  // digit takes the non-capable path.
  OPEN_CAMERA_OR_SKIP(cam);
  cam.remove("dev/i2c-2");
  std::string image = write_image(cam, {0x2d080002, date_word(2024, 1, 15), date_word(2024, 1, 15), 0});
  char msg[UPFW_MSG_SIZE] = {};
  testing::internal::CaptureStdout();
  int rc = upfw_precheck(image.c_str(), msg);
  std::string out = stdout_of_capture();
  EXPECT_EQ(rc, 0) << msg;
  EXPECT_EQ(chipinfo_value(), product_code_fallback);
  EXPECT_NE(out.find("Unable to open i2c bus 2!!!\n"), std::string::npos);
  EXPECT_NE(out.find(std::string("====update=chipinfo=") + product_code_fallback), std::string::npos);

  // The fallback's AI type has no bit: an image for the generic AI type is
  // refused.
  write_image(cam, {0x2d080002, date_word(2024, 1, 15), date_word(2024, 1, 15), 0x10});
  EXPECT_EQ(upfw_precheck(image.c_str(), msg), -1);
  // The refusal message is compared exactly, including its trailing newline.
  EXPECT_STREQ(msg, "Firmware Update AI Failed!\n");
}

}  // namespace

namespace {

// Product codes shorter than 32 characters reach the gate as they are:
// missing positions read as zero (no AI capability, no AI type bit).
TEST(ProductId, ShortCodesThroughTheGate) {
  // The 20-character code ends with the capable digit '4' at position 19 and has no type. The
  // 27-character code ends at position 26 with '0', so position 27 reads as zero.
  struct row {
    const char *code;
    uint64_t mask;
    int rc;
  } rows[] = {
      {"", 0x0, 0},
      {"", 0x10, -1},
      {"TSV6A2B0C1D2E3F4G5H4", 0x10, -1},  // capable digit, no type code
      {"TSV6A2B0C1D2E3F4G5H4", 0x1, 0},
      {"TSV6A2B0C1D2E3F4G5H40J1K9L0", 0x0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << '"' << r.code << "\" mask " << r.mask);
    OPEN_CAMERA_OR_SKIP(cam);
    ASSERT_EQ(hs_setenv("chipinfo", r.code), 0);
    std::string image = write_image(cam, {0x2d080002, date_word(2024, 1, 15), date_word(2024, 1, 15), r.mask});
    char msg[UPFW_MSG_SIZE] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(upfw_precheck(image.c_str(), msg), r.rc) << msg;
    std::string out = stdout_of_capture();
    // The gate prints the product code exactly as the variable holds it, even when it is empty or
    // short.
    EXPECT_NE(out.find("$$$$$$ product=" + std::string(r.code) + " \n"), std::string::npos) << out;
    // The variable keeps the exact text of the code even when the gate stores it again.
    EXPECT_EQ(chipinfo_value(), r.code);
  }
}

}  // namespace
