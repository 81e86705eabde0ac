// An update image that arrives as a stream: from standard input (`-u -`)
// or from a URL (`-u http://...`, `-u https://...`) through upfw-fetch, the
// download program that `update` starts without root and reads through a
// pipe (install/fetch_protocol.h). The install reads it once, in order;
// over http(s) with range support it may also ask for a range first (the
// signature block at the image's end).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "image/upfw_image.h"

// Options of the download (--ca, --retries, --timeout, --stall-timeout).
struct stream_options {
  const char *ca;  // PEM file of the one CA trusted for https; nullptr: the system's
  int retries;
  int timeout_s;
  int stall_s;
};
constexpr stream_options stream_defaults = {nullptr, 5, 3600, 30};

// Whether the image path names a stream: "-" or an http:// or https:// URL.
bool image_path_is_stream(const char *path);

struct image_stream {
  bool from_stdin;
  int in_fd;   // the image's bytes (stdin), or upfw-fetch's answers
  int ctl_fd;  // requests to upfw-fetch; -1 for stdin
  int pid;     // upfw-fetch; 0 for stdin
  uint64_t total;    // the image's size when the source says it; 0 when unknown
  bool ranges;       // requests may start anywhere (the signature block first)
  uint64_t pos;      // image offset of the next byte read
  uint64_t limit;    // end of the current request (0: none)
  bool open;         // upfw-fetch is sending a GET's bytes
  uint64_t frame;    // bytes of the current DATA frame still to come
  uint64_t received; // image bytes received so far (progress)
  int result;        // 0, or the UPFW_RESULT_... of the failure
  char message[UPFW_MSG_SIZE];  // the failure for the operator, with its line end
  // progress: called after bytes arrived
  void (*seen)(void *ctx, uint64_t received, uint64_t total);
  void *seen_ctx;
  size_t buf_at, buf_len;
  uint8_t buf[16 * 1024];
  // The last bytes read, payload bytes included: a signature block that
  // comes last is judged on the image's last bytes, as in a file (an
  // unsigned image's last word is payload data).
  static constexpr size_t TAIL_KEEP = 1024;  // at least a block of four signatures
  size_t tail_len;
  uint8_t tail[TAIL_KEEP];
};

// Opens the stream at `where` ("-" or a URL): for a URL, starts upfw-fetch
// (beside this executable, else in the folders of `libexec`, see
// plat_find_helper) and asks for the image's size
// and range support. 0, or the result code with s->message set.
int stream_open(image_stream *s, const char *where, const stream_options &o, const char *libexec);
// Reads [offset, offset + length) next (length 0: to the image's end). A
// source without ranges can only go on where it stands. 0 or a result code.
int stream_request(image_stream *s, uint64_t offset, uint64_t length);
// Up to n bytes of the current request: the count, 0 at the request's end
// (or the stream's), -1 on a failure (s->result, s->message). A stop signal
// asked for while waiting ends the read with UPFW_RESULT_STOPPED.
ssize_t stream_read(image_stream *s, uint8_t *buf, size_t n);
// Exactly n bytes: 0, or the result code (UPFW_RESULT_STREAM_SHORT when
// the request or the stream ended first).
int stream_read_all(image_stream *s, uint8_t *buf, size_t n);
// Ends upfw-fetch and forgets the stream.
void stream_close(image_stream *s);
