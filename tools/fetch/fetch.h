// upfw-fetch: the image download of `update -u URL`, in a program of its
// own so that no code that reads network input runs as root, and so that
// `update` itself carries no HTTP or TLS code. `update` starts it, asks for
// byte ranges of the image on its standard input and reads the answers on
// its standard output (the protocol is in install/fetch_protocol.h).
#pragma once

#include <cstddef>
#include <cstdint>

// What went wrong, as the protocol's FAIL line names it (in the order of
// FETCH_KIND_WORDS, install/fetch_protocol.h).
enum fetch_kind { FETCH_OK = 0, FETCH_CONNECT, FETCH_HTTP, FETCH_TIMEOUT, FETCH_SHORT, FETCH_CHANGED, FETCH_CERT };

struct fetch_config {
  const char *url;
  const uint8_t *ca;  // PEM of the one CA trusted for https (read before giving up root); nullptr: the system's
  size_t ca_len;
  int retries;        // attempts after the first one that a dropped or refused connection gets
  int timeout_s;      // the whole download, from the start
  int stall_s;        // no byte received for this long
  int max_redirects;
};

struct fetch_failure {
  fetch_kind kind;
  long status;     // the HTTP status, 0 when none
  char text[200];  // for the operator
};

// Starts the session (libcurl, the options above). false with *why set.
bool fetch_start(const fetch_config &cfg, fetch_failure *why);
// STAT: the image's size (0 when the server does not say) and whether
// range requests can be used (the server takes them and names a version of
// the file, ETag or Last-Modified, that guards every later request).
bool fetch_stat(uint64_t *total, bool *ranges, fetch_failure *why);
// GET: the image's bytes [offset, offset + length) (length 0: to its end)
// handed to `out` in order, resuming a dropped connection where it stopped.
bool fetch_get(uint64_t offset, uint64_t length, bool (*out)(const uint8_t *data, size_t len), fetch_failure *why);
void fetch_end(void);
