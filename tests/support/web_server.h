// A real web server for the download tests: lighttpd on 127.0.0.1 with a
// free port and a generated configuration, serving one folder over http
// and, with a certificate, over https too. It runs as a child of the test
// and ends with it on every path: stop(), the destructor, or the test
// process dying (the child asked the kernel to end it then).
//
// Besides the folder's files it answers:
//   /loop/...   a redirect to itself (a redirect loop);
//   *.cgi       through CGI: a program that fails gives 500;
//   *.as-html   labelled text/html, whatever it holds.
//
// Also: the certificates of the https tests, made with openssl.
#pragma once

#include <sys/types.h>

#include <string>

namespace ts {

struct tls_files {
  std::string cert, key;  // PEM
};

class web_server {
 public:
  web_server() = default;
  web_server(const web_server &) = delete;
  web_server &operator=(const web_server &) = delete;
  ~web_server() { stop(); }

  // Serves `docroot`; the configuration and the server's log go to
  // `work_dir`. With `tls`, an https port as well. False (and error()) when
  // lighttpd is missing or does not come up.
  bool start(const std::string &docroot, const std::string &work_dir, const tls_files *tls = nullptr);
  void stop();

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  const std::string &error() const { return error_; }

 private:
  bool launch(const std::string &docroot, const std::string &work_dir, const tls_files *tls);

  pid_t pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
  std::string error_;
};

// Certificates made in `dir` with openssl:
//   ca.pem                        the test CA
//   server.pem, server.key        signed by it, for 127.0.0.1 and localhost
//   wrongname.pem, wrongname.key  signed by it, for another host name only
//   other-ca.pem                  a second CA that signed none of them
// False (and *error) when openssl fails.
bool make_test_certificates(const std::string &dir, std::string *error);

// A TCP port of 127.0.0.1 that was free a moment ago; 0 when none.
int free_local_port();

}  // namespace ts
