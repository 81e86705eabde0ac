// A small HTTP fault proxy for the download tests: it listens on
// 127.0.0.1, forwards each request to a web server on the same machine
// (one request per connection: it asks both sides to close after the
// answer) and can make the faults a camera meets on a real network: a
// connection cut at given offsets of the file, a server that stops sending,
// a server that does not take range requests, and a file replaced on the
// server between two connections. It counts what it passed on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ts {

struct proxy_faults {
  // Offsets of the served file: the connection that reaches one is cut
  // there (after the bytes before it), each offset once.
  std::vector<uint64_t> drop_at;
  // Offset of the served file where every answer stops sending and keeps
  // its connection open until the client goes; -1: never.
  int64_t stall_at = -1;
  // Range and If-Range are taken out of requests, Accept-Ranges out of
  // answers: the server sends the whole file every time.
  bool no_ranges = false;
  // After the first cut connection, `swap_from` is renamed over `swap_to`
  // (in the served folder), before the client can connect again.
  std::string swap_from, swap_to;
};

// One request as the proxy saw it.
struct proxy_request {
  std::string method, path;
  std::string range, if_range;  // the request's headers ("" when absent)
  int status = 0;               // the server's answer (0: none came)
  uint64_t body_start = 0;      // file offset of the first body byte
  uint64_t body_bytes = 0;      // body bytes passed to the client
  bool cut = false;             // the proxy cut this connection
  bool stalled = false;         // the proxy stalled this answer
};

class fault_proxy {
 public:
  fault_proxy() = default;
  fault_proxy(const fault_proxy &) = delete;
  fault_proxy &operator=(const fault_proxy &) = delete;
  ~fault_proxy() { stop(); }

  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:upstream
  // (a proxy that ran before starts afresh, its counts cleared). False (and
  // error()) when it cannot listen.
  bool start(int upstream_port, const proxy_faults &faults);
  // Stops listening and ends every connection; the counts stay readable.
  void stop();

  int port() const { return port_; }
  const std::string &error() const { return error_; }

  // What was passed on so far (requests in the order they ended).
  std::vector<proxy_request> requests();
  uint64_t body_bytes();  // body bytes of every answer passed to clients
  int connections();      // connections taken

 private:
  void accept_loop();
  void serve(int client);
  bool forward_answer(int client, int server, proxy_request *req);
  bool hold_until_closed(int client);
  uint64_t next_drop(uint64_t pos);
  void consume_drop(uint64_t at);
  void swap_file();

  proxy_faults faults_;
  int upstream_ = 0;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;  // guards everything below
  std::vector<std::thread> workers_;
  std::vector<proxy_request> done_;
  std::vector<bool> dropped_;
  bool swapped_ = false;
  int connections_ = 0;
};

}  // namespace ts
