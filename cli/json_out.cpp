// The JSON writer. Strings are escaped byte by byte: quote, backslash and
// control characters get their escapes, and bytes from 0x80 up are written
// as \u00XX, so that any environment value (not necessarily UTF-8) gives a
// valid document.
#include "cli/json_out.h"

#include <cstring>

namespace {

void write_escaped(FILE *f, const char *s, size_t max) {
  fputc('"', f);
  for (size_t i = 0; i < max && s[i] != '\0'; i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': fputs("\\\"", f); break;
      case '\\': fputs("\\\\", f); break;
      case '\n': fputs("\\n", f); break;
      case '\r': fputs("\\r", f); break;
      case '\t': fputs("\\t", f); break;
      default:
        if (c < 0x20 || c >= 0x7F)
          fprintf(f, "\\u%04x", c);
        else
          fputc(c, f);
    }
  }
  fputc('"', f);
}

// Comma and key before a value; false when the value must be dropped.
bool begin_value(json_out *j, const char *key) {
  if (j->overflow) return false;
  if (j->has_item[j->depth]) fputc(',', j->f);
  j->has_item[j->depth] = true;
  if (key != nullptr) {
    write_escaped(j->f, key, strlen(key));
    fputc(':', j->f);
  }
  return true;
}

void open_level(json_out *j, const char *key, char bracket, char closer) {
  if (j->depth >= JSON_MAX_DEPTH) {
    j->overflow = true;
    return;
  }
  if (!begin_value(j, key)) return;
  fputc(bracket, j->f);
  j->depth++;
  j->has_item[j->depth] = false;
  j->closer[j->depth] = closer;
}

}  // namespace

void json_start(json_out *j, FILE *f) {
  memset(j, 0, sizeof(*j));
  j->f = f;
}

int json_finish(json_out *j) {
  fputc('\n', j->f);
  fflush(j->f);
  return j->depth == 0 && !j->overflow ? 0 : -1;
}

void json_open_object(json_out *j, const char *key) { open_level(j, key, '{', '}'); }
void json_open_array(json_out *j, const char *key) { open_level(j, key, '[', ']'); }

void json_close(json_out *j) {
  if (j->overflow || j->depth == 0) return;
  fputc(j->closer[j->depth], j->f);
  j->depth--;
}

void json_string_n(json_out *j, const char *key, const char *value, size_t max) {
  if (!begin_value(j, key)) return;
  if (value == nullptr)
    fputs("null", j->f);
  else
    write_escaped(j->f, value, max);
}

void json_string(json_out *j, const char *key, const char *value) {
  json_string_n(j, key, value, value ? strlen(value) : 0);
}

void json_int(json_out *j, const char *key, long long value) {
  if (begin_value(j, key)) fprintf(j->f, "%lld", value);
}

void json_uint(json_out *j, const char *key, unsigned long long value) {
  if (begin_value(j, key)) fprintf(j->f, "%llu", value);
}

void json_bool(json_out *j, const char *key, bool value) {
  if (begin_value(j, key)) fputs(value ? "true" : "false", j->f);
}
