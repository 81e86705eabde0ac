// Bounded text helpers for fixed-size buffers.
#pragma once
#include <cstddef>

// Copies src into dst[size], always terminated when size > 0; returns the
// length of src so that a caller can tell truncation (result >= size).
size_t str_copy(char *dst, size_t size, const char *src);

// Length of the text in buf, never looking past max bytes.
size_t str_len_bounded(const char *buf, size_t max);
