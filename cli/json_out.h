// A small JSON writer for the documents of --show --json and --check --json:
// bounded nesting, every string escaped, written straight to a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int JSON_MAX_DEPTH = 8;

struct json_out {
  FILE *f;
  int depth;                        // open objects and arrays
  bool has_item[JSON_MAX_DEPTH + 1];  // per level: an item was written (comma before the next)
  char closer[JSON_MAX_DEPTH + 1];    // per level: '}' or ']'
  bool overflow;                    // nesting went past JSON_MAX_DEPTH (the rest is dropped)
};

void json_start(json_out *j, FILE *f);
// Ends the document with a line end. 0, or -1 when it is not complete.
int json_finish(json_out *j);

// `key` is nullptr inside an array, a member name inside an object.
void json_open_object(json_out *j, const char *key);
void json_open_array(json_out *j, const char *key);
void json_close(json_out *j);  // closes the innermost object or array

// A string of at most `max` bytes (stops at a terminator before).
void json_string_n(json_out *j, const char *key, const char *value, size_t max);
void json_string(json_out *j, const char *key, const char *value);  // nullptr: null
void json_int(json_out *j, const char *key, long long value);
void json_uint(json_out *j, const char *key, unsigned long long value);
void json_bool(json_out *j, const char *key, bool value);
