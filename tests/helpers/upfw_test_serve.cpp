// upfw-test-serve DIR [--tls CERT KEY] [--proxy] [--drop-at OFF,OFF...]
//                 [--stall-at OFF] [--no-ranges] [--counts FILE]
// For scripts (benchmarks, the demo): serves DIR with lighttpd on
// 127.0.0.1 as the download tests do, with the fault proxy in front when a
// fault or --proxy is asked for. Prints "http PORT", "https PORT" and
// "proxy PORT" lines, then runs until SIGTERM or SIGINT; at the end it
// writes "connections N" and "body_bytes N" (what the proxy passed on) to
// the counts file. Exit status 0, 1 when the server did not start, 2 on a
// usage error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/fault_proxy.h"
#include "tests/support/files.h"
#include "tests/support/web_server.h"

namespace {

int usage(const char *self) {
  fprintf(stderr,
          "usage: %s DIR [--tls CERT KEY] [--proxy] [--drop-at OFF,OFF...] [--stall-at OFF] [--no-ranges]"
          " [--counts FILE]\n",
          self);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage(argv[0]);
  const std::string dir = argv[1];
  ts::tls_files tls;
  ts::proxy_faults faults;
  bool proxy = false;
  std::string counts;
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--tls" && i + 2 < argc) {
      tls.cert = argv[++i];
      tls.key = argv[++i];
    } else if (a == "--proxy") {
      proxy = true;
    } else if (a == "--drop-at" && i + 1 < argc) {
      for (const char *p = argv[++i]; *p != '\0';) {
        char *end = nullptr;
        faults.drop_at.push_back(strtoull(p, &end, 10));
        if (end == p) return usage(argv[0]);
        p = *end == ',' ? end + 1 : end;
      }
      proxy = true;
    } else if (a == "--stall-at" && i + 1 < argc) {
      faults.stall_at = strtoll(argv[++i], nullptr, 10);
      proxy = true;
    } else if (a == "--no-ranges") {
      faults.no_ranges = proxy = true;
    } else if (a == "--counts" && i + 1 < argc) {
      counts = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }

  // Signals are taken with sigwait: blocked before any thread starts.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  const std::string work = ts::make_temp_dir("upfw-serve-");
  ts::web_server server;
  ts::fault_proxy fp;
  int rc = 0;
  if (work.empty() || !server.start(dir, work, tls.cert.empty() ? nullptr : &tls)) {
    fprintf(stderr, "upfw-test-serve: %s\n", work.empty() ? "no scratch folder" : server.error().c_str());
    rc = 1;
  } else if (proxy && !fp.start(server.http_port(), faults)) {
    fprintf(stderr, "upfw-test-serve: %s\n", fp.error().c_str());
    rc = 1;
  } else {
    printf("http %d\n", server.http_port());
    if (!tls.cert.empty()) printf("https %d\n", server.https_port());
    if (proxy) printf("proxy %d\n", fp.port());
    fflush(stdout);
    int sig = 0;
    sigwait(&stop_set, &sig);
  }
  fp.stop();
  server.stop();
  if (!counts.empty() && rc == 0 &&
      !ts::put_file(counts, "connections " + std::to_string(fp.connections()) + "\nbody_bytes " +
                                std::to_string(fp.body_bytes()) + "\n"))
    rc = 1;
  if (!work.empty()) ts::remove_tree(work);
  return rc;
}
