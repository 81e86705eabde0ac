// The camera's product code: from "chipinfo", the identity EEPROM on I2C
// bus 2, or the fallback code; and the AI-type fix-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t PRODUCT_CODE_LEN = 32;
extern const char product_code_fallback[];  // "QV7K2T63RW4PB0DG0ZY0H0J8LF007Q2X"

// zeroed buffer of >= 33 bytes. Without `store` a code read from the EEPROM
// is handed out but not kept in "chipinfo" (the dry run changes nothing).
int get_product_chipinfo(char *buffer, bool store = true);
int set_product_chipinfo(const char *code);
// code: a terminated product code in a buffer of at least 33 bytes; its AI
// type code (positions 26 and 27) may be rewritten in place and stored
// (only rewritten, silently, without `store`).
int update_chipinfo_ai_type(char *code, bool store = true);
int dm2016_i2c_open(void);
int dm2016_i2c_close(int fd);
int read_dm2016_eeprom(int fd, unsigned start, unsigned count, uint8_t *buffer);
