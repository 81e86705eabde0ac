// upfw-fetch's transfers with libcurl: the first look at the file (HEAD),
// then range requests guarded by the version the first look saw, resumed
// where a dropped connection stopped, with bounded retries, a time limit
// for the whole download and a stall limit.
#include <curl/curl.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/fetch/fetch.h"

namespace {

struct response_head {
  long status;
  uint64_t range_start, range_total;  // Content-Range of a 206
  bool has_range;
  bool html;
  bool ranges;           // Accept-Ranges: bytes
  char etag[160];
  char modified[64];
};

struct session {
  fetch_config cfg;
  CURL *curl;
  uint64_t deadline_ms;
  uint64_t total;       // from the first look; 0 when unknown
  bool ranges;          // range requests are used (taken, and guarded)
  char guard[160];      // the If-Range value: the ETag, or Last-Modified
  char guard_etag[160]; // the ETag seen first ("" when none)
};
session S;

// One GET: what it wants, where it stands.
struct transfer {
  uint64_t want_end;  // one past the last byte wanted (0: to the file's end)
  uint64_t pos;       // the next byte to hand on
  uint64_t discard;   // bytes of this response before pos (a 200 answer to a resume)
  bool checked;       // the response's head was judged
  bool complete;      // everything wanted was handed on
  bool (*out)(const uint8_t *, size_t);
  response_head head;
  uint64_t last_byte_ms;
  fetch_failure *why;
  bool failed;        // why is set: no retry
};

uint64_t now_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void set_failure(fetch_failure *f, fetch_kind kind, long status, const char *text) {
  f->kind = kind;
  f->status = status;
  snprintf(f->text, sizeof f->text, "%s", text);
}

// "Name: value" of a header line into out, without the line end; false when
// the line is another header.
bool header_value(const char *line, size_t len, const char *name, char *out, size_t size) {
  const size_t n = strlen(name);
  if (len <= n + 1 || strncasecmp(line, name, n) != 0 || line[n] != ':') return false;
  size_t at = n + 1;
  while (at < len && (line[at] == ' ' || line[at] == '\t')) at++;
  size_t end = len;
  while (end > at && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) end--;
  const size_t keep = end - at < size - 1 ? end - at : size - 1;
  memcpy(out, line + at, keep);
  out[keep] = '\0';
  return true;
}

size_t on_header(char *data, size_t size, size_t count, void *ctx) {
  response_head *h = static_cast<response_head *>(ctx);
  const size_t len = size * count;
  char value[200];
  if (len > 5 && strncmp(data, "HTTP/", 5) == 0) {
    // A new response (after a redirect): forget the last one's headers.
    *h = response_head{};
    const char *sp = static_cast<const char *>(memchr(data, ' ', len));
    if (sp) h->status = strtol(sp + 1, nullptr, 10);
  } else if (header_value(data, len, "ETag", value, sizeof value)) {
    snprintf(h->etag, sizeof h->etag, "%.150s", value);
  } else if (header_value(data, len, "Last-Modified", value, sizeof value)) {
    snprintf(h->modified, sizeof h->modified, "%.60s", value);
  } else if (header_value(data, len, "Accept-Ranges", value, sizeof value)) {
    h->ranges = strcasecmp(value, "bytes") == 0;
  } else if (header_value(data, len, "Content-Type", value, sizeof value)) {
    h->html = strncasecmp(value, "text/html", 9) == 0;
  } else if (header_value(data, len, "Content-Range", value, sizeof value)) {
    unsigned long long a = 0, b = 0, t = 0;
    h->has_range = sscanf(value, "bytes %llu-%llu/%llu", &a, &b, &t) == 3;
    h->range_start = a;
    h->range_total = t;
  }
  return len;
}

// Whether the body is an HTML page: labelled so, and a tag ("<!DOCTYPE",
// "<html", "<?xml", ...) opening it at the file's first byte. The label
// alone tells nothing: busybox's httpd labels every 206 answer text/html.
// An image opens with the first slot's offset, a little-endian word (0 or
// 2048 as upfw-pack lays an image out: no tag).
bool html_page(const transfer &t, const char *body, size_t len) {
  if (!t.head.html || t.pos != 0) return false;
  size_t at = 0;
  while (at < len && (body[at] == ' ' || body[at] == '\t' || body[at] == '\r' || body[at] == '\n')) at++;
  return at + 1 < len && body[at] == '<' &&
         (isalpha(static_cast<unsigned char>(body[at + 1])) || body[at + 1] == '!' || body[at + 1] == '?');
}

// The response's head, judged before its first body byte is used (`body`:
// the first bytes that came, none for an empty answer).
bool judge_head(transfer *t, const char *body = nullptr, size_t len = 0) {
  const response_head &h = t->head;
  char text[200];
  if (h.status != 200 && h.status != 206) {
    snprintf(text, sizeof text, "the server answered HTTP status %ld", h.status);
    set_failure(t->why, FETCH_HTTP, h.status, text);
    return false;
  }
  if (html_page(*t, body, len)) {
    set_failure(t->why, FETCH_HTTP, h.status, "the server sent an HTML page, not an image");
    return false;
  }
  // The file the first look saw, or nothing: a 200 to a guarded range
  // request, another ETag or another length means the file was replaced.
  const bool other_tag = S.guard_etag[0] != '\0' && strcmp(h.etag, S.guard_etag) != 0;
  const bool asked_range = S.ranges && t->pos > 0;
  if (other_tag || (asked_range && h.status == 200) ||
      (h.status == 206 && (!h.has_range || h.range_start != t->pos || (S.total && h.range_total != S.total)))) {
    set_failure(t->why, FETCH_CHANGED, h.status, "the file on the server changed during the download");
    return false;
  }
  // A 200 starts at byte 0: what came before pos is passed over.
  t->discard = h.status == 200 ? t->pos : 0;
  return true;
}

size_t on_body(char *data, size_t size, size_t count, void *ctx) {
  transfer *t = static_cast<transfer *>(ctx);
  size_t len = size * count;
  if (!t->checked) {
    if (!judge_head(t, data, len)) {
      t->failed = true;
      return 0;
    }
    t->checked = true;
  }
  const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
  const size_t given = len;
  if (t->discard > 0) {
    const size_t skip = t->discard < len ? (size_t)t->discard : len;
    t->discard -= skip;
    p += skip;
    len -= skip;
  }
  const uint64_t end = t->want_end ? t->want_end : UINT64_MAX;
  if (len > end - t->pos) len = (size_t)(end - t->pos);
  if (len > 0 && !t->out(p, len)) {
    // update went away: nothing more to do.
    exit(1);
  }
  t->pos += len;
  // Time spent waiting for update to take the bytes is not a stall.
  t->last_byte_ms = now_ms();
  if (t->want_end && t->pos >= t->want_end) {
    t->complete = true;
    return 0;  // the rest of the response is not wanted
  }
  return given;
}

int on_progress(void *ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  transfer *t = static_cast<transfer *>(ctx);
  const uint64_t now = now_ms();
  char text[120];
  if (now >= S.deadline_ms) {
    snprintf(text, sizeof text, "the download took longer than %d s", S.cfg.timeout_s);
  } else if (now - t->last_byte_ms >= (uint64_t)S.cfg.stall_s * 1000u) {
    snprintf(text, sizeof text, "no byte received for %d s", S.cfg.stall_s);
  } else {
    return 0;
  }
  set_failure(t->why, FETCH_TIMEOUT, t->head.status, text);
  t->failed = true;
  return 1;
}

// What a failed transfer means; true when another attempt may help.
bool classify(CURLcode rc, transfer *t) {
  if (t->failed) return false;
  char text[200];
  snprintf(text, sizeof text, "%s", curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      set_failure(t->why, FETCH_CONNECT, 0, text);
      return true;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
      set_failure(t->why, FETCH_CERT, 0, text);
      return false;
    case CURLE_SSL_CONNECT_ERROR:
      set_failure(t->why, FETCH_CONNECT, 0, text);
      return false;
    case CURLE_OPERATION_TIMEDOUT:
      set_failure(t->why, FETCH_TIMEOUT, 0, text);
      return false;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      set_failure(t->why, FETCH_HTTP, t->head.status, text);
      return false;
    default:
      // A connection dropped or the body ended before its length.
      set_failure(t->why, FETCH_SHORT, t->head.status, text);
      return true;
  }
}

void prepare(transfer *t, bool head_only) {
  CURL *c = S.curl;
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, S.cfg.url);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "upfw-fetch/1");
  const bool https = strncasecmp(S.cfg.url, "https://", 8) == 0;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https download is never redirected to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, (long)S.cfg.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, (long)S.cfg.stall_s);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (S.cfg.ca) {
    curl_blob blob = {const_cast<uint8_t *>(S.cfg.ca), S.cfg.ca_len, CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t->head);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, t);
  if (head_only) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
}

// Waits before attempt n (1, 2, ...): 250 ms doubled each time, at most 4 s,
// never past the download's time limit.
void back_off(int n) {
  uint64_t ms = 250u << (n < 5 ? n - 1 : 4);
  const uint64_t now = now_ms();
  if (now + ms > S.deadline_ms) ms = S.deadline_ms > now ? S.deadline_ms - now : 0;
  usleep((useconds_t)(ms * 1000u));
}

}  // namespace

bool fetch_start(const fetch_config &cfg, fetch_failure *why) {
  S = session{};
  S.cfg = cfg;
  S.deadline_ms = now_ms() + (uint64_t)cfg.timeout_s * 1000u;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK || !(S.curl = curl_easy_init())) {
    set_failure(why, FETCH_CONNECT, 0, "libcurl could not start");
    return false;
  }
  return true;
}

void fetch_end(void) {
  if (S.curl) curl_easy_cleanup(S.curl);
  S.curl = nullptr;
  curl_global_cleanup();
}

bool fetch_stat(uint64_t *total, bool *ranges, fetch_failure *why) {
  for (int attempt = 0;; attempt++) {
    if (attempt > 0) back_off(attempt);
    transfer t = {};
    t.why = why;
    t.last_byte_ms = now_ms();
    prepare(&t, true);
    const CURLcode rc = curl_easy_perform(S.curl);
    if (rc == CURLE_OK) {
      curl_easy_getinfo(S.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
      if (!judge_head(&t)) return false;
      curl_off_t length = -1;
      curl_easy_getinfo(S.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      S.total = length > 0 ? (uint64_t)length : 0;
      // A weak ETag cannot guard a range request; Last-Modified can.
      const bool strong = t.head.etag[0] != '\0' && strncmp(t.head.etag, "W/", 2) != 0;
      snprintf(S.guard_etag, sizeof S.guard_etag, "%s", t.head.etag);
      snprintf(S.guard, sizeof S.guard, "%s", strong ? t.head.etag : t.head.modified);
      // Without a version to guard them, ranges could mix two files.
      S.ranges = t.head.ranges && S.guard[0] != '\0' && S.total > 0;
      *total = S.total;
      *ranges = S.ranges;
      return true;
    }
    if (!classify(rc, &t) || attempt >= S.cfg.retries) return false;
  }
}

bool fetch_get(uint64_t offset, uint64_t length, bool (*out)(const uint8_t *, size_t), fetch_failure *why) {
  transfer t = {};
  t.want_end = length ? offset + length : S.total;
  t.pos = offset;
  t.out = out;
  t.why = why;
  if (!S.ranges && offset > 0) {
    set_failure(why, FETCH_HTTP, 0, "the server takes no range requests");
    return false;
  }
  // --retries bounds the attempts in a row that bring no new byte: a
  // connection that moved the download on starts a fresh count (and a
  // fresh back-off), so a long download over a link that drops now and
  // then finishes; the time limit bounds the whole.
  int failed = 0;
  for (int attempt = 0;; attempt++) {
    if (failed > 0) back_off(failed);
    const uint64_t from = t.pos;
    t.checked = false;
    t.last_byte_ms = now_ms();
    prepare(&t, false);
    curl_slist *extra = nullptr;
    char range[80];
    if (S.ranges) {
      if (t.want_end)
        snprintf(range, sizeof range, "%" PRIu64 "-%" PRIu64, t.pos, t.want_end - 1);
      else
        snprintf(range, sizeof range, "%" PRIu64 "-", t.pos);
      curl_easy_setopt(S.curl, CURLOPT_RANGE, range);
      char guard[200];
      snprintf(guard, sizeof guard, "If-Range: %s", S.guard);
      extra = curl_slist_append(extra, guard);
      curl_easy_setopt(S.curl, CURLOPT_HTTPHEADER, extra);
    } else if (attempt > 0 && S.guard_etag[0] == '\0') {
      // From byte 0 again: only a file whose ETag shows it is the same may
      // be passed over up to where the last attempt stopped.
      set_failure(why, FETCH_SHORT, 0, "the connection dropped and the server offers no way to resume safely");
      return false;
    }
    const CURLcode rc = curl_easy_perform(S.curl);
    curl_slist_free_all(extra);
    if (t.complete) return true;
    if (rc == CURLE_OK) {
      if (!t.checked) {
        // An empty body: judge its head all the same.
        curl_easy_getinfo(S.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
        if (!judge_head(&t)) return false;
      }
      if (t.want_end == 0 || t.pos == t.want_end) return true;
      set_failure(why, FETCH_SHORT, t.head.status, "the server's answer ended before the image did");
    } else if (!classify(rc, &t)) {
      return false;
    }
    if (t.pos > from) failed = 0;
    if (failed >= S.cfg.retries) return false;
    failed++;
  }
}
