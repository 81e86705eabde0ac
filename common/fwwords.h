// Version and date words as text: the one parser and the one printer of
// each, for the tools' options, image listings and partition reports.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/fwtypes.h"

// Room for the longest text of each word with its terminator:
// "255.255.255.255" and "65535/255/255".
constexpr size_t VER_TEXT_SIZE = 16;
constexpr size_t DATE_TEXT_SIZE = 16;

// Parses a version word: "a.b.c.d" (four decimal bytes of up to three
// digits, most significant first) or "0x" followed by hexadecimal digits
// (at most 0xFFFFFFFF). Nothing else is allowed around or between the parts.
// 0, or -1 with *out unchanged.
int ver_parse(const char *text, uint32_t *out);

// Parses a date word "Y/M/D" (decimal; year up to 65535, month 1 to 12,
// day 1 to 31). 0, or -1 with *out unchanged.
int date_parse(const char *text, uint32_t *out);

// Writes the word as "a.b.c.d" (bytes from the most significant down) or
// "Y/M/D" into buf (bounded, always terminated when size > 0); returns buf.
const char *ver_format(uint32_t v, char *buf, size_t size);
const char *date_format(uint32_t d, char *buf, size_t size);
