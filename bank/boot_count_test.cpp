// Boot-counting numbers as the camera's boot loader reads them: the leading
// decimal digits, nothing else, kept in 32 bits.
#include "bank/boot_count.h"

#include <gtest/gtest.h>

namespace {

TEST(BootEnvNumber, LeadingDecimalDigitsIn32Bits) {
  const struct {
    const char *text;
    uint32_t value;
  } rows[] = {
      {"3", 3},
      {"3abc", 3},
      {"3 ", 3},
      {"01", 1},
      {"0x10", 0},  // decimal: the digits stop at the x
      {" 3", 0},    // no digit at the start
      {"+3", 0},
      {"-1", 0},
      {"", 0},
      {"yes", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 0},  // wraps modulo 2^32
      {"4294967299", 3},
      {"99999999999999999999", 1661992959u},
  };
  for (const auto &r : rows) EXPECT_EQ(boot_env_number(r.text), r.value) << "'" << r.text << "'";
}

}  // namespace
