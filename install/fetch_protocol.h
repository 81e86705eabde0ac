// The lines that pass between `update` and upfw-fetch, the program that
// downloads an image without root (tools/fetch). All are ASCII lines ended
// by "\n", at most FETCH_LINE_MAX bytes with the line end.
//
// update -> upfw-fetch (its standard input):
//   STAT                  the image's size and whether ranges can be used
//   GET OFFSET LENGTH     the image's bytes from OFFSET, LENGTH of them
//                         (0: to the end of the image)
//   (end of input)        the download is over: upfw-fetch exits
// upfw-fetch -> update (its standard output):
//   SIZE TOTAL RANGES     the answer to STAT: TOTAL bytes (0: unknown),
//                         RANGES 1 when GET may start past byte 0
//   DATA N                followed by exactly N bytes of the image
//                         (1 <= N <= FETCH_DATA_MAX), in order
//   DONE                  every byte of the GET was sent
//   FAIL KIND STATUS TEXT the request failed for good (after its retries):
//                         KIND connect, http, timeout, short, changed,
//                         cert or other; STATUS the HTTP status (0: none);
//                         TEXT for the operator. upfw-fetch then exits.
// Numbers are decimal, without sign or leading blanks.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t FETCH_LINE_MAX = 320;
constexpr uint64_t FETCH_DATA_MAX = 64 * 1024;
// The FAIL line's KIND words. upfw-fetch's failure kinds index them (its
// 0, no failure, never goes out; "other" stands for anything unnamed).
inline constexpr const char *FETCH_KIND_WORDS[] = {"other", "connect", "http", "timeout", "short", "changed", "cert"};
constexpr size_t FETCH_KIND_COUNT = sizeof FETCH_KIND_WORDS / sizeof FETCH_KIND_WORDS[0];

enum fetch_line_kind { FETCH_LINE_BAD = 0, FETCH_LINE_SIZE, FETCH_LINE_DATA, FETCH_LINE_DONE, FETCH_LINE_FAIL };

struct fetch_line {
  fetch_line_kind kind;
  uint64_t total;  // SIZE
  bool ranges;     // SIZE
  uint64_t count;  // DATA
  int result;      // FAIL: the update's result code for its KIND (UPFW_RESULT_...)
  long status;     // FAIL
  char text[FETCH_LINE_MAX];  // FAIL
};

// Parses one line (without its "\n"; len bytes, no NUL needed). Anything
// that is not exactly one of the forms above is FETCH_LINE_BAD.
fetch_line_kind fetch_parse_line(const char *line, size_t len, fetch_line *out);
