// Reading an image from standard input or from upfw-fetch's pipe.
#include "install/image_stream.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/result_codes.h"
#include "install/fetch_protocol.h"
#include "platform/platform.h"

namespace {

// How often a wait for bytes looks whether a stop signal came.
constexpr int WAIT_SLICE_MS = 250;

// Only the first failure is kept: later calls return their own code but leave result and message
// as they were. The precision of size minus 2 leaves room for the "\n" and the NUL.
int fail(image_stream *s, int result, const char *text) {
  if (s->result == 0) {
    s->result = result;
    snprintf(s->message, sizeof s->message, "%.*s\n", (int)sizeof s->message - 2, text);
  }
  return result;
}

// Fills the buffer when it is empty: its byte count, 0 at the end of the
// pipe, -1 on a failure.
ssize_t fill(image_stream *s) {
  // Bytes still buffered are handed out first, without a read; a new read happens only once buf_at
  // has caught up with buf_len.
  if (s->buf_at < s->buf_len) return (ssize_t)(s->buf_len - s->buf_at);
  for (;;) {
    // Checked once per wait slice, so a stop signal is seen within about WAIT_SLICE_MS even while
    // the pipe is idle.
    if (plat_stop_requested() != 0) {
      fail(s, UPFW_RESULT_STOPPED, "The image stream was stopped by a signal");
      return -1;
    }
    const int ready = plat_wait_readable(s->in_fd, WAIT_SLICE_MS);
    if (ready < 0) break;
    if (ready == 0) continue;
    // A read of 0 bytes is returned as is: it marks the end of the pipe, not a failure.
    const ssize_t n = plat_read(s->in_fd, s->buf, sizeof s->buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    s->buf_at = 0;
    s->buf_len = (size_t)n;
    return n;
  }
  char text[UPFW_MSG_SIZE];
  snprintf(text, sizeof text, "Reading the image stream failed: %s", strerror(errno));
  // A failed read on standard input counts as a short image, one on upfw-fetch's pipe as a failed
  // download.
  fail(s, s->from_stdin ? UPFW_RESULT_STREAM_SHORT : UPFW_RESULT_FETCH_FAILED, text);
  return -1;
}

// One answer line of upfw-fetch.
bool read_line(image_stream *s, fetch_line *line) {
  char text[FETCH_LINE_MAX];
  size_t n = 0;
  for (;;) {
    const ssize_t have = fill(s);
    if (have < 0) return false;
    if (have == 0) {
      fail(s, UPFW_RESULT_FETCH_FAILED, "upfw-fetch ended without an answer");
      return false;
    }
    const char c = (char)s->buf[s->buf_at++];
    if (c == '\n') break;
    // One byte is kept free, so a line of FETCH_LINE_MAX - 1 bytes or more fails here before
    // fetch_parse_line would refuse it.
    if (n + 1 >= sizeof text) {
      fail(s, UPFW_RESULT_FETCH_FAILED, "upfw-fetch answered a line too long");
      return false;
    }
    text[n++] = c;
  }
  if (fetch_parse_line(text, n, line) == FETCH_LINE_BAD) {
    fail(s, UPFW_RESULT_FETCH_FAILED, "upfw-fetch answered what is no line of its protocol");
    return false;
  }
  // A FAIL answer is a well-formed line, but it ends the stream: its KIND's result code and its
  // text become the stream's failure.
  if (line->kind == FETCH_LINE_FAIL) {
    char why[UPFW_MSG_SIZE];
    snprintf(why, sizeof why, "Download failed: %.200s", line->text);
    fail(s, line->result, why);
    return false;
  }
  return true;
}

bool send_line(image_stream *s, const char *line) {
  const size_t len = strlen(line);
  if (plat_write(s->ctl_fd, line, len) == (ssize_t)len) return true;
  // upfw-fetch is gone: its last words, if any, say why.
  fetch_line answer;
  // True here means a line other than FAIL came back; on false, read_line has already recorded
  // why.
  if (read_line(s, &answer)) fail(s, UPFW_RESULT_FETCH_FAILED, "upfw-fetch stopped taking requests");
  return false;
}

int start_fetch(image_stream *s, const char *url, const stream_options &o, const char *libexec) {
  char path[PATH_MAX];
  if (!plat_find_helper("upfw-fetch", libexec, path, sizeof path)) {
    char text[UPFW_MSG_SIZE];
    snprintf(text, sizeof text, "upfw-fetch is neither beside update nor in %.120s", libexec);
    return fail(s, UPFW_RESULT_FETCH_FAILED, text);
  }
  char retries[16], timeout[16], stall[16];
  snprintf(retries, sizeof retries, "%d", o.retries);
  snprintf(timeout, sizeof timeout, "%d", o.timeout_s);
  snprintf(stall, sizeof stall, "%d", o.stall_s);
  // Seven fixed words, two for --ca, the URL and the closing null make at most eleven of the
  // twelve slots.
  const char *argv[12] = {"upfw-fetch", "--retries", retries, "--timeout", timeout, "--stall-timeout", stall};
  int argc = 7;
  if (o.ca) {
    argv[argc++] = "--ca";
    argv[argc++] = o.ca;
  }
  argv[argc++] = url;
  argv[argc] = nullptr;
  s->pid = plat_spawn_piped(path, const_cast<char *const *>(argv), &s->ctl_fd, &s->in_fd);
  if (s->pid < 0) {
    s->pid = 0;
    char text[UPFW_MSG_SIZE];
    snprintf(text, sizeof text, "upfw-fetch could not be started: %s", strerror(errno));
    return fail(s, UPFW_RESULT_FETCH_FAILED, text);
  }
  fetch_line answer;
  // On either failure s->result already holds the code that fail recorded.
  if (!send_line(s, "STAT\n") || !read_line(s, &answer)) return s->result;
  if (answer.kind != FETCH_LINE_SIZE) return fail(s, UPFW_RESULT_FETCH_FAILED, "upfw-fetch answered STAT out of turn");
  s->total = answer.total;
  s->ranges = answer.ranges;
  return 0;
}

// The rest of a GET that the reader does not want (its DONE line read).
bool finish_request(image_stream *s) {
  // Setting limit to 0 lifts the cap, so the reads go through every remaining DATA frame until the
  // DONE line clears open.
  while (s->open) {
    uint8_t scrap[4096];
    s->limit = 0;
    const ssize_t n = stream_read(s, scrap, sizeof scrap);
    if (n < 0) return false;
  }
  return true;
}

}  // namespace

bool image_path_is_stream(const char *path) {
  return path && (strcmp(path, "-") == 0 || strncasecmp(path, "http://", 7) == 0 ||
                  strncasecmp(path, "https://", 8) == 0);
}

// Both descriptors start at -1, so stream_close after a failed start closes nothing; standard
// input's 0 is never closed there.
int stream_open(image_stream *s, const char *where, const stream_options &o, const char *libexec) {
  memset(s, 0, sizeof *s);
  s->ctl_fd = -1;
  s->in_fd = -1;
  if (strcmp(where, "-") == 0) {
    s->from_stdin = true;
    s->in_fd = 0;
    return 0;
  }
  return start_fetch(s, where, o, libexec);
}

int stream_request(image_stream *s, uint64_t offset, uint64_t length) {
  if (s->result != 0) return s->result;
  // End 0 means up to the end of the image; offset 100 with length 50 gives end 150, where
  // stream_read starts returning 0.
  const uint64_t end = length ? offset + length : 0;
  // Going on where the stream stands needs no new request.
  if (offset == s->pos && (s->from_stdin || (s->open && !s->ranges) || (s->open && s->limit == 0 && end == 0))) {
    s->limit = end;
    return 0;
  }
  // Without ranges only a first GET from byte 0 is possible; standard input cannot move at all.
  if (s->from_stdin || (!s->ranges && (offset != 0 || s->pos != 0)))
    return fail(s, UPFW_RESULT_FETCH_FAILED, "The image source cannot go back or skip ahead");
  // The previous GET must reach its DONE line before a new request, or its leftover DATA would be
  // read as the new answer.
  if (!finish_request(s)) return s->result;
  char line[64];
  snprintf(line, sizeof line, "GET %llu %llu\n", (unsigned long long)offset, (unsigned long long)length);
  if (!send_line(s, line)) return s->result;
  s->open = true;
  s->pos = offset;
  s->limit = end;
  s->frame = 0;
  return 0;
}

namespace {

// The last TAIL_KEEP bytes read stay in tail; a short read drops just enough old bytes from the
// front to make room for the new ones.
void keep_tail(image_stream *s, const uint8_t *data, size_t n) {
  constexpr size_t keep = image_stream::TAIL_KEEP;
  if (n >= keep) {
    memcpy(s->tail, data + n - keep, keep);
    s->tail_len = keep;
    return;
  }
  if (s->tail_len + n > keep) {
    const size_t drop = s->tail_len + n - keep;
    memmove(s->tail, s->tail + drop, s->tail_len - drop);
    s->tail_len -= drop;
  }
  memcpy(s->tail + s->tail_len, data, n);
  s->tail_len += n;
}

}  // namespace

ssize_t stream_read(image_stream *s, uint8_t *buf, size_t n) {
  if (s->result != 0) return -1;
  if (s->limit != 0 && s->pos >= s->limit) return 0;
  // n is cut three times: to the requested end, to what is left of the current DATA frame, and to
  // the bytes already buffered.
  if (s->limit != 0 && n > s->limit - s->pos) n = (size_t)(s->limit - s->pos);
  if (!s->from_stdin) {
    if (!s->open) return 0;
    // A frame of 0 means the next thing on the pipe is an answer line: DATA opens a frame, while
    // DONE closes the GET.
    if (s->frame == 0) {
      fetch_line line;
      if (!read_line(s, &line)) return -1;
      if (line.kind == FETCH_LINE_DONE) {
        s->open = false;
        return 0;
      }
      if (line.kind != FETCH_LINE_DATA) {
        fail(s, UPFW_RESULT_FETCH_FAILED, "upfw-fetch answered a GET out of turn");
        return -1;
      }
      s->frame = line.count;
    }
    if (n > s->frame) n = (size_t)s->frame;
  }
  const ssize_t have = fill(s);
  if (have < 0) return -1;
  if (have == 0) {
    if (!s->from_stdin) fail(s, UPFW_RESULT_FETCH_FAILED, "upfw-fetch ended in the middle of its data");
    // The end of standard input is a normal end (0); the end of upfw-fetch's pipe inside a frame
    // is a failure.
    return s->from_stdin ? 0 : -1;
  }
  if (n > (size_t)have) n = (size_t)have;
  memcpy(buf, s->buf + s->buf_at, n);
  keep_tail(s, buf, n);
  s->buf_at += n;
  if (!s->from_stdin) s->frame -= n;
  s->pos += n;
  s->received += n;
  // total is 0 when the size is unknown, as upfw-fetch's SIZE answer allows.
  if (s->seen) s->seen(s->seen_ctx, s->received, s->total);
  return (ssize_t)n;
}

int stream_read_all(image_stream *s, uint8_t *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = stream_read(s, buf + done, n - done);
    if (got < 0) return s->result;
    // A 0 read before n bytes arrived, at a cap, at DONE or at the end of input, is reported as a
    // short image.
    if (got == 0) {
      char text[UPFW_MSG_SIZE];
      snprintf(text, sizeof text, "The image stream ended at byte %llu, before the image did",
               (unsigned long long)s->pos);
      return fail(s, UPFW_RESULT_STREAM_SHORT, text);
    }
    done += (size_t)got;
  }
  return 0;
}

void stream_close(image_stream *s) {
  if (s->ctl_fd >= 0) plat_close(s->ctl_fd);
  if (s->in_fd > 0) plat_close(s->in_fd);
  // Its input closed, upfw-fetch ends by itself after a request; one that
  // is still downloading is told to stop.
  if (s->pid > 0) plat_reap_child(s->pid, s->open);
  // The reset makes a second call to stream_close close and reap nothing.
  s->ctl_fd = s->in_fd = -1;
  s->pid = 0;
}
