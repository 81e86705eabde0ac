// The download tests' fault proxy: see fault_proxy.h. Plain sockets and one
// thread per connection; every wait is bounded and watches for stop().
#include "tests/support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ts {
namespace {

constexpr int kTickMs = 100;
constexpr int kIdleLimitMs = 60000;  // a side silent this long ends the connection
constexpr size_t kHeadLimit = 64 * 1024;

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool send_all(int fd, const char *data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The head of a request or answer: its lines without line ends.
struct http_head {
  std::string first;
  std::vector<std::string> fields;  // "Name: value"

  std::string value(const char *name) const {
    const std::string want = lower(name) + ":";
    for (const std::string &f : fields)
      if (lower(f.substr(0, want.size())) == want) {
        size_t at = want.size();
        while (at < f.size() && f[at] == ' ') at++;
        return f.substr(at);
      }
    return "";
  }
  void remove(const char *name) {
    const std::string want = lower(name) + ":";
    std::vector<std::string> kept;
    for (std::string &f : fields)
      if (lower(f.substr(0, want.size())) != want) kept.push_back(std::move(f));
    fields.swap(kept);
  }
  std::string text() const {
    std::string t = first + "\r\n";
    for (const std::string &f : fields) t += f + "\r\n";
    return t + "\r\n";
  }
};

http_head parse_head(const std::string &raw) {
  http_head h;
  size_t at = 0;
  bool first = true;
  while (at < raw.size()) {
    size_t end = raw.find("\r\n", at);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    if (first)
      h.first = line;
    else
      h.fields.push_back(line);
    first = false;
  }
  return h;
}

}  // namespace

// Calls stop() first so an earlier run's threads are joined before the counts are reset. Binding
// port 0 lets the kernel choose a free port, and getsockname reads it back. The wake_ pipe lets
// stop() wake the acceptor from its untimed poll.
bool fault_proxy::start(int upstream_port, const proxy_faults &faults) {
  stop();
  stopping_ = false;
  done_.clear();
  connections_ = 0;
  swapped_ = false;
  error_.clear();
  faults_ = faults;
  upstream_ = upstream_port;
  dropped_.assign(faults.drop_at.size(), false);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // On any failure error_ takes errno's text, and stop() closes whatever was already opened.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = std::string("proxy: cannot listen: ") + strerror(errno);
    stop();
    return false;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// The order matters. The acceptor is joined before workers_ is taken, so no worker can be added
// after the swap. Workers end within about a tick because each of their waits checks stopping_.
// File descriptors are closed only after every thread has gone. done_ and the counts are left as
// they are. A second call finds the descriptors at -1 and the acceptor not joinable.
void fault_proxy::stop() {
  stopping_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread &t : workers) t.join();
  for (int *fd : {&listen_fd_, &wake_[0], &wake_[1]})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

// Each accepted connection is counted and given its own worker under mu_, so connections_ and
// workers_ grow together. The loop returns on the wake pipe, on stopping_, or on a poll error
// other than EINTR.
void fault_proxy::accept_loop() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_++;
    workers_.emplace_back([this, c] { serve(c); });
  }
}

namespace {

// Waits until fd is readable; false on stop, error or the idle limit.
bool wait_readable(int fd, const std::atomic<bool> &stopping) {
  // Returns true as soon as poll reports any event, including a hangup. It returns false after
  // kIdleLimitMs of silence (600 ticks of 100 ms), or on stop. An EINTR still counts as a tick.
  for (int waited = 0; waited < kIdleLimitMs && !stopping; waited += kTickMs) {
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, kTickMs);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads a head (up to the blank line) into *head and what came after it
// into *rest; false when the peer closed first or sent too much.
bool read_head(int fd, const std::atomic<bool> &stopping, std::string *head, std::string *rest) {
  // Example: got "GET / HTTP/1.1\r\n\r\nab" gives end 14, an 18-byte head that keeps its blank
  // line, and rest "ab". Because each recv may add up to 4096 bytes, got can pass kHeadLimit
  // before the loop stops.
  std::string got;
  char buf[4096];
  while (got.size() < kHeadLimit) {
    if (!wait_readable(fd, stopping)) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = got.substr(0, end + 4);
      *rest = got.substr(end + 4);
      return true;
    }
  }
  return false;
}

}  // namespace

// The path is taken between the first and last blank of the request line, so "GET /a b HTTP/1.1"
// gives "/a b". Range and If-Range are recorded before no_ranges strips them. A record is appended
// even when no head arrived (empty method, status 0), so done_ can reach connections_.
void fault_proxy::serve(int client) {
  proxy_request req;
  std::string raw, rest;
  int server = -1;
  if (read_head(client, stopping_, &raw, &rest)) {
    http_head h = parse_head(raw);
    size_t sp1 = h.first.find(' '), sp2 = h.first.rfind(' ');
    req.method = h.first.substr(0, sp1);
    if (sp1 != std::string::npos && sp2 > sp1) req.path = h.first.substr(sp1 + 1, sp2 - sp1 - 1);
    req.range = h.value("Range");
    req.if_range = h.value("If-Range");
    for (const char *f : {"Connection", "Keep-Alive", "Proxy-Connection"}) h.remove(f);
    if (faults_.no_ranges) {
      h.remove("Range");
      h.remove("If-Range");
    }
    // With the client's connection fields removed, this asks the server to close after one answer;
    // forward_answer takes that close as the end of the body.
    h.fields.push_back("Connection: close");
    server = connect_local(upstream_);
    // Request bytes read past the head, such as the start of a body, follow it unchanged.
    const std::string out = h.text() + rest;
    if (server >= 0 && send_all(server, out.data(), out.size())) forward_answer(client, server, &req);
  }
  if (server >= 0) close(server);
  close(client);
  std::lock_guard<std::mutex> lock(mu_);
  done_.push_back(req);
}

// pos is the file offset of the next body byte. Each chunk is trimmed at the nearest unused drop
// above pos, or at stall_at. Returns true when a side closed or the proxy cut the connection, and
// false on a failed send, idleness or stop.
bool fault_proxy::forward_answer(int client, int server, proxy_request *req) {
  std::string raw, body;
  if (!read_head(server, stopping_, &raw, &body)) return false;
  http_head h = parse_head(raw);
  // The status code starts after "HTTP/1.1 ". For example, "HTTP/1.1 206 Partial Content" gives
  // 206, because atoi stops at the blank.
  if (h.first.size() > 9) req->status = atoi(h.first.c_str() + 9);
  const std::string cr = h.value("Content-Range");
  // "bytes 1000-1999/5000" gives body_start 1000. Other answers keep 0.
  if (req->status == 206 && cr.compare(0, 6, "bytes ") == 0) req->body_start = strtoull(cr.c_str() + 6, nullptr, 10);
  if (faults_.no_ranges) h.remove("Accept-Ranges");
  const std::string head = h.text();
  if (!send_all(client, head.data(), head.size())) return false;
  // Faults apply to the file's bytes: answers that carry the file.
  const bool file = (req->status == 200 || req->status == 206) && req->method != "HEAD";
  uint64_t pos = req->body_start;
  char buf[16384];
  for (;;) {
    if (!body.empty()) {
      size_t limit = body.size();
      // Example: pos 1000, 4096 bytes in body, drop at 3000. limit becomes 2000, bytes 1000 to
      // 2999 go out, and byte 3000 never reaches the client.
      uint64_t drop = file ? next_drop(pos) : UINT64_MAX;
      bool cut = drop < pos + limit;
      if (cut) limit = static_cast<size_t>(drop - pos);
      // A stall_at inside the trimmed chunk replaces the cut, since it comes first. One at or past
      // the drop leaves the cut to happen. limit may become 0.
      bool stall = file && faults_.stall_at >= 0 && static_cast<uint64_t>(faults_.stall_at) >= pos &&
                   static_cast<uint64_t>(faults_.stall_at) < pos + limit;
      if (stall) {
        limit = static_cast<size_t>(static_cast<uint64_t>(faults_.stall_at) - pos);
        cut = false;
      }
      if (!send_all(client, body.data(), limit)) return false;
      pos += limit;
      req->body_bytes += limit;
      if (stall) {
        req->stalled = true;
        // The server socket stays open too until the client leaves. serve then closes both.
        return hold_until_closed(client);
      }
      if (cut) {
        consume_drop(drop);
        req->cut = true;
        // This runs before serve closes the client socket, so the file is already replaced when
        // the client sees the cut and reconnects.
        swap_file();
        return true;
      }
      body.clear();
    }
    pollfd p[2] = {{server, POLLIN, 0}, {client, POLLIN, 0}};
    int waited = 0;
    int n = 0;
    while (!stopping_ && waited < kIdleLimitMs && (n = poll(p, 2, kTickMs)) == 0) waited += kTickMs;
    if (n <= 0 || stopping_) return false;
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      // The client sent more (nothing is expected) or went away.
      char c[512];
      // Anything the client sends is read without waiting and discarded. A close or error from the
      // client ends the answer.
      if (recv(client, c, sizeof c, MSG_DONTWAIT) <= 0) return true;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = recv(server, buf, sizeof buf, 0);
      // The server closing ends the answer, as "Connection: close" asked.
      if (got <= 0) return true;  // the answer is complete
      body.assign(buf, static_cast<size_t>(got));
    }
  }
}

// Discards what the client sends. Returns true once the client closes or recv fails, and false on
// stop or 60 s of silence.
bool fault_proxy::hold_until_closed(int client) {
  char buf[512];
  while (wait_readable(client, stopping_))
    if (recv(client, buf, sizeof buf, 0) <= 0) return true;
  return false;
}

// Only offsets strictly above pos count. Example: drop_at {500, 200, 900} with 200 used and pos
// 300 gives 500. UINT64_MAX means none. This takes mu_ because every worker shares dropped_.
uint64_t fault_proxy::next_drop(uint64_t pos) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t best = UINT64_MAX;
  for (size_t i = 0; i < faults_.drop_at.size(); i++)
    if (!dropped_[i] && faults_.drop_at[i] > pos && faults_.drop_at[i] < best) best = faults_.drop_at[i];
  return best;
}

// Marks only the first unused match, so an offset listed twice can cut two connections.
void fault_proxy::consume_drop(uint64_t at) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < faults_.drop_at.size(); i++)
    if (!dropped_[i] && faults_.drop_at[i] == at) {
      dropped_[i] = true;
      return;
    }
}

// The swap happens at most once per start. A failed rename is printed, and the test is not told.
void fault_proxy::swap_file() {
  std::lock_guard<std::mutex> lock(mu_);
  if (swapped_ || faults_.swap_from.empty()) return;
  swapped_ = true;
  if (rename(faults_.swap_from.c_str(), faults_.swap_to.c_str()) != 0)
    fprintf(stderr, "proxy: cannot replace %s: %s\n", faults_.swap_to.c_str(), strerror(errno));
}

// Waits up to 50 ticks (about 5 s) for every accepted connection to add its record, then returns a
// copy of done_ either way.
std::vector<proxy_request> fault_proxy::requests() {
  // The client has ended: its connections end within a few ticks.
  for (int i = 0; i < 50; i++) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (static_cast<int>(done_.size()) >= connections_) return done_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
  }
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

// Goes through requests(), so it waits in the same way.
uint64_t fault_proxy::body_bytes() {
  uint64_t sum = 0;
  for (const proxy_request &r : requests()) sum += r.body_bytes;
  return sum;
}

int fault_proxy::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

}  // namespace ts
