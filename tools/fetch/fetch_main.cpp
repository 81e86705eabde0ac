// upfw-fetch's start (options, the CA file read, root given up) and its
// side of the protocol with `update`.
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "install/fetch_protocol.h"
#include "tools/fetch/fetch.h"

namespace {

// The id that give_up_root switches both the group and the user to, and then checks for in the
// effective ids.
constexpr uid_t NOBODY = 65534;
// read_ca never accepts a file that fills this bound, so a file of exactly CA_MAX bytes counts as
// too large.
constexpr size_t CA_MAX = 1024 * 1024;
constexpr size_t DATA_MAX = FETCH_DATA_MAX;

// Writes every byte to standard output, carrying on after short writes and EINTR. A write error or
// a write of 0 bytes gives false.
bool write_all(const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (len > 0) {
    const ssize_t n = write(1, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

bool put_line(const char *line) { return write_all(line, strlen(line)); }

// One DATA frame per piece that curl hands over (at most DATA_MAX bytes).
bool put_data(const uint8_t *data, size_t len) {
  while (len > 0) {
    // A piece is cut into frames: one of 2.5 × DATA_MAX bytes goes out as two full frames and one
    // of half DATA_MAX, each after its own "DATA n" line.
    const size_t n = len < DATA_MAX ? len : DATA_MAX;
    char head[32];
    snprintf(head, sizeof head, "DATA %zu\n", n);
    if (!put_line(head) || !write_all(data, n)) return false;
    data += n;
    len -= n;
  }
  return true;
}

const char *kind_word(fetch_kind k) {
  // FETCH_OK and any value beyond the table both map to the first word, so the index never leaves
  // FETCH_KIND_WORDS.
  return (size_t)k > 0 && (size_t)k < FETCH_KIND_COUNT ? FETCH_KIND_WORDS[k] : FETCH_KIND_WORDS[0];
}

void put_failure(const fetch_failure &f) {
  char line[FETCH_LINE_MAX];
  // The text is one line: no line end of the server's may split it.
  char text[sizeof f.text];
  snprintf(text, sizeof text, "%s", f.text);
  for (char *c = text; *c; c++)
    if (*c == '\n' || *c == '\r') *c = ' ';
  // The line reads "FAIL <word> <status> <text>", with the text last so that its spaces do not
  // shift the other fields.
  snprintf(line, sizeof line, "FAIL %s %ld %s\n", kind_word(f.kind), f.status, text);
  put_line(line);
}

// Reads one byte at a time so that nothing past the newline is taken from standard input. End of
// input before a newline, or a line longer than size - 1, gives false, and that ends main's loop.
bool read_line(char *buf, size_t size) {
  size_t n = 0;
  for (;;) {
    char c;
    const ssize_t r = read(0, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (c == '\n') break;
    if (n + 1 >= size) return false;
    buf[n++] = c;
  }
  buf[n] = '\0';
  return true;
}

// The CA file is read while the program may still be root (the key store's
// folder may be readable by root alone).
bool read_ca(const char *path, uint8_t **out, size_t *len) {
  FILE *f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "upfw-fetch: cannot open the CA file %s: %s\n", path, strerror(errno));
    return false;
  }
  uint8_t *buf = static_cast<uint8_t *>(malloc(CA_MAX));
  const size_t n = buf ? fread(buf, 1, CA_MAX, f) : 0;
  // A read that fills the whole buffer may have left more of the file unread, so only 1 to CA_MAX
  // - 1 bytes are taken.
  const bool whole = buf && n > 0 && n < CA_MAX && !ferror(f);
  fclose(f);
  if (!whole) {
    fprintf(stderr, "upfw-fetch: the CA file %s is empty, unreadable or too large\n", path);
    free(buf);
    return false;
  }
  *out = buf;
  *len = n;
  return true;
}

// Root is given up for good before any network byte is read: no
// supplementary groups, group and user nobody, and no way back.
bool give_up_root(void) {
  // Set before the root check, so no program run later can gain privileges, whichever way the
  // check goes.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  // With neither the real nor the effective id 0, there is no root to give up.
  if (getuid() != 0 && geteuid() != 0) return true;
  if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) return false;
  // setuid(0) has to fail here: that proves root cannot be taken back.
  return setuid(0) != 0 && geteuid() == NOBODY && getegid() == NOBODY;
}

bool number_arg(const char *text, int *out) {
  char *end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  // Only a whole decimal from 0 to 1000000 is accepted: "30s" fails on *end and "-1" fails on v <
  // 0.
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 1000000) return false;
  *out = (int)v;
  return true;
}

int usage(void) {
  fputs("usage: upfw-fetch [--ca FILE] [--retries N] [--timeout S] [--stall-timeout S] URL\n"
        "Answers STAT and GET requests on standard input (started by update -u URL).\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // Defaults in field order: no URL and no CA yet, 5 retries, 3600 s for the whole download, a 30
  // s stall limit and 5 redirects.
  fetch_config cfg = {nullptr, nullptr, 0, 5, 3600, 30, 5};
  const char *ca_path = nullptr;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const bool has_value = i + 1 < argc;
    if (strcmp(a, "--ca") == 0 && has_value) {
      ca_path = argv[++i];
    } else if (strcmp(a, "--retries") == 0 && has_value) {
      if (!number_arg(argv[++i], &cfg.retries)) return usage();
    } else if (strcmp(a, "--timeout") == 0 && has_value) {
      if (!number_arg(argv[++i], &cfg.timeout_s) || cfg.timeout_s == 0) return usage();
    } else if (strcmp(a, "--stall-timeout") == 0 && has_value) {
      if (!number_arg(argv[++i], &cfg.stall_s) || cfg.stall_s == 0) return usage();
    } else if (a[0] != '-' && cfg.url == nullptr) {
      cfg.url = a;
    } else {
      return usage();
    }
  }
  if (cfg.url == nullptr) return usage();
  uint8_t *ca = nullptr;
  if (ca_path && !read_ca(ca_path, &ca, &cfg.ca_len)) {
    put_line("FAIL cert 0 the CA file cannot be read\n");
    return 1;
  }
  cfg.ca = ca;
  if (!give_up_root()) {
    put_line("FAIL other 0 upfw-fetch could not give up root\n");
    return 1;
  }
  fetch_failure why = {};
  if (!fetch_start(cfg, &why)) {
    put_failure(why);
    return 1;
  }
  char line[128];
  int rc = 0;
  // After a FAIL, rc stops the loop, so each run reports at most one failure and then exits.
  while (rc == 0 && read_line(line, sizeof line)) {
    unsigned long long offset = 0, length = 0;
    char tail = 0;
    if (strcmp(line, "STAT") == 0) {
      uint64_t total = 0;
      bool ranges = false;
      if (fetch_stat(&total, &ranges, &why)) {
        char answer[64];
        snprintf(answer, sizeof answer, "SIZE %llu %d\n", (unsigned long long)total, ranges ? 1 : 0);
        if (!put_line(answer)) rc = 1;
      } else {
        put_failure(why);
        rc = 1;
      }
    } else if (sscanf(line, "GET %llu %llu%c", &offset, &length, &tail) == 2) {
      if (fetch_get(offset, length, put_data, &why)) {
        if (!put_line("DONE\n")) rc = 1;
      } else {
        put_failure(why);
        rc = 1;
      }
    } else {
      fprintf(stderr, "upfw-fetch: unknown request \"%s\"\n", line);
      rc = 2;
    }
  }
  fetch_end();
  // Freed only after fetch_end. prepare hands the CA to libcurl with CURL_BLOB_COPY.
  free(ca);
  return rc;
}
