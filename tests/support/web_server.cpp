// lighttpd for the download tests and the test certificates: see web_server.h.
#include "tests/support/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tests/support/files.h"

namespace ts {
namespace {

const char *const kLighttpd = "/usr/sbin/lighttpd";

// True when a TCP connect to the loopback port succeeds. This is used to tell when lighttpd is
// ready.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Builds lighttpd's configuration text. Paths go between double quotes without escaping. With tls,
// a second socket on tls_port serves HTTPS with the given certificate and key.
std::string config(const std::string &docroot, const std::string &work_dir, int port, const tls_files *tls,
                   int tls_port) {
  std::string c;
  c += "server.document-root = \"" + docroot + "\"\n";
  c += "server.bind = \"127.0.0.1\"\n";
  c += "server.port = " + std::to_string(port) + "\n";
  c += "server.errorlog = \"" + work_dir + "/lighttpd-error.log\"\n";
  c += "server.pid-file = \"" + work_dir + "/lighttpd.pid\"\n";
  // A file replaced between two requests must show its new ETag at once.
  c += "server.stat-cache-engine = \"disable\"\n";
  c += "server.modules += (\"mod_redirect\", \"mod_cgi\"";
  c += tls != nullptr ? ", \"mod_openssl\")\n" : ")\n";
  // *.as-html: any file labelled an HTML page, as some servers label
  // partial answers.
  c += "mimetype.assign = (\".html\" => \"text/html\", \".as-html\" => \"text/html\",";
  // The empty suffix sets the type for every other file.
  c += " \"\" => \"application/octet-stream\")\n";
  // Any path under /loop/ redirects to itself, so a client following redirects never reaches a
  // file.
  c += "url.redirect = (\"^/loop/(.*)$\" => \"/loop/$1\")\n";
  c += "cgi.assign = (\".cgi\" => \"\")\n";
  if (tls != nullptr) {
    c += "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(tls_port) + "\" {\n";
    c += "  ssl.engine = \"enable\"\n";
    c += "  ssl.pemfile = \"" + tls->cert + "\"\n";
    c += "  ssl.privkey = \"" + tls->key + "\"\n";
    c += "}\n";
  }
  return c;
}

}  // namespace

// Binds port 0, reads back the kernel's choice and closes the socket. Returns 0 on failure. The
// port is known to be free only at that moment.
int free_local_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Each attempt picks new ports. error_ keeps the last failure.
bool web_server::start(const std::string &docroot, const std::string &work_dir, const tls_files *tls) {
  stop();
  if (access(kLighttpd, X_OK) != 0) {
    error_ = std::string(kLighttpd) + " is missing: run scripts/install-deps.sh";
    return false;
  }
  // A port found free can be taken by someone else before lighttpd binds
  // it: then lighttpd ends at once and another port is tried.
  for (int attempt = 0; attempt < 5; attempt++)
    if (launch(docroot, work_dir, tls)) return true;
  return false;
}

// lighttpd runs in the foreground (-D), so pid_ is the server itself and waitpid sees it end.
// Readiness is probed every 50 ms, up to 100 times.
bool web_server::launch(const std::string &docroot, const std::string &work_dir, const tls_files *tls) {
  http_port_ = free_local_port();
  https_port_ = tls != nullptr ? free_local_port() : 0;
  // The first socket is already closed, so both calls can return the same port. That case is
  // refused.
  if (http_port_ == 0 || (tls != nullptr && (https_port_ == 0 || https_port_ == http_port_))) {
    error_ = "no free port on 127.0.0.1";
    return false;
  }
  const std::string conf = work_dir + "/lighttpd.conf";
  if (!put_file(conf, config(docroot, work_dir, http_port_, tls, https_port_))) {
    error_ = "cannot write " + conf;
    return false;
  }
  fflush(nullptr);
  // Taken before fork so the child can tell whether its parent is still the test process.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // Ends with the test process, whatever way that goes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no signal would ever come, so the child exits
    // at once.
    if (getppid() != parent) _exit(127);
    execl(kLighttpd, kLighttpd, "-D", "-f", conf.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 100; i++) {  // up to 5 s
    int st = 0;
    // An early exit usually means the port was taken or the configuration was refused. start then
    // tries again with new ports.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "lighttpd ended at start: " + read_file(work_dir + "/lighttpd-error.log");
      return false;
    }
    if (accepts(http_port_) && (tls == nullptr || accepts(https_port_))) return true;
    const timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  error_ = "lighttpd did not come up: " + read_file(work_dir + "/lighttpd-error.log");
  stop();
  return false;
}

// Sends SIGTERM and waits up to 100 × 20 ms (2 s) before using SIGKILL and a blocking wait. pid_
// -1 makes later calls return at once.
void web_server::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st = 0;
  for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; i++) {
    const timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (waitpid(pid_, &st, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  pid_ = -1;
}

bool make_test_certificates(const std::string &dir, std::string *error) {
  // EC keys: quick to make. The extension file names the hosts.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string d = "'" + dir + "'";
  std::string script = "set -e; cd " + d + "\n";
  script += "for ca in ca other-ca; do openssl req -x509 " + key +
            " -keyout $ca.key -out $ca.pem -days 30 -subj /CN=$ca-test 2>/dev/null; done\n";
  script += "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' >server.ext\n";
  script += "printf 'subjectAltName=DNS:camera-update.invalid\\n' >wrongname.ext\n";
  script += "for s in server wrongname; do\n";
  script += "  openssl req " + key + " -keyout $s.key -out $s.csr -subj /CN=$s 2>/dev/null\n";
  script += "  openssl x509 -req -in $s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
            " -extfile $s.ext -out $s.pem 2>/dev/null\n";
  script += "done\n";
  const std::string path = dir + "/make-certs.sh";
  if (!put_file(path, script)) {
    *error = "cannot write " + path;
    return false;
  }
  // Flushes stdio first so buffered output is not written a second time by the child.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int st = 0;
  // openssl's messages are discarded inside the script, so only this line reports the failure.
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    *error = "openssl could not make the test certificates in " + dir;
    return false;
  }
  return true;
}

}  // namespace ts
