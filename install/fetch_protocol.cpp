// Parsing upfw-fetch's answer lines: strict, since they come from a
// process that reads network input.
#include "install/fetch_protocol.h"

#include <cstring>

#include "common/result_codes.h"

namespace {

// A decimal number without sign at line[*at], up to the next blank or the
// end; false for no digits, another character or an overflow.
bool take_number(const char *line, size_t len, size_t *at, uint64_t *out) {
  uint64_t v = 0;
  size_t i = *at;
  if (i >= len || line[i] < '0' || line[i] > '9') return false;
  for (; i < len && line[i] != ' '; i++) {
    if (line[i] < '0' || line[i] > '9') return false;
    const uint64_t d = (uint64_t)(line[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *at = i;
  *out = v;
  return true;
}

bool take_word(const char *line, size_t len, size_t *at, const char *word) {
  const size_t n = strlen(word);
  if (len - *at < n || memcmp(line + *at, word, n) != 0) return false;
  *at += n;
  return true;
}

bool take_blank(const char *line, size_t len, size_t *at) {
  if (*at >= len || line[*at] != ' ') return false;
  (*at)++;
  return true;
}

// The result of each KIND word, in FETCH_KIND_WORDS' order.
const int kind_results[] = {UPFW_RESULT_FETCH_FAILED, UPFW_RESULT_CONNECT_FAILED, UPFW_RESULT_HTTP_STATUS,
                            UPFW_RESULT_TIMED_OUT,    UPFW_RESULT_STREAM_SHORT,   UPFW_RESULT_SOURCE_CHANGED,
                            UPFW_RESULT_CERT_REFUSED};
static_assert(sizeof kind_results / sizeof kind_results[0] == FETCH_KIND_COUNT, "one result per KIND word");

fetch_line_kind parse(const char *line, size_t len, fetch_line *out) {
  size_t at = 0;
  uint64_t a = 0, b = 0;
  if (len == 4 && memcmp(line, "DONE", 4) == 0) return FETCH_LINE_DONE;
  if (take_word(line, len, &at, "DATA ")) {
    if (!take_number(line, len, &at, &a) || at != len || a == 0 || a > FETCH_DATA_MAX) return FETCH_LINE_BAD;
    out->count = a;
    return FETCH_LINE_DATA;
  }
  if (take_word(line, len, &at, "SIZE ")) {
    if (!take_number(line, len, &at, &a) || !take_blank(line, len, &at) || !take_number(line, len, &at, &b) ||
        at != len || b > 1)
      return FETCH_LINE_BAD;
    out->total = a;
    out->ranges = b == 1;
    return FETCH_LINE_SIZE;
  }
  if (!take_word(line, len, &at, "FAIL ")) return FETCH_LINE_BAD;
  size_t kind = FETCH_KIND_COUNT;
  for (size_t k = 0; k < FETCH_KIND_COUNT; k++) {
    size_t here = at;
    if (take_word(line, len, &here, FETCH_KIND_WORDS[k]) && take_blank(line, len, &here)) {
      kind = k;
      at = here;
      break;
    }
  }
  if (kind == FETCH_KIND_COUNT || !take_number(line, len, &at, &a) || a > 999 || !take_blank(line, len, &at))
    return FETCH_LINE_BAD;
  out->result = kind_results[kind];
  out->status = (long)a;
  // The text is shown to the operator: printable ASCII only.
  size_t n = 0;
  for (; at < len && n + 1 < sizeof out->text; at++)
    out->text[n++] = (line[at] >= 0x20 && line[at] < 0x7f) ? line[at] : '?';
  out->text[n] = '\0';
  return FETCH_LINE_FAIL;
}

}  // namespace

fetch_line_kind fetch_parse_line(const char *line, size_t len, fetch_line *out) {
  memset(out, 0, sizeof *out);
  if (len >= FETCH_LINE_MAX || memchr(line, '\n', len) != nullptr) return FETCH_LINE_BAD;
  out->kind = parse(line, len, out);
  return out->kind;
}
