// Installs over the network against a real lighttpd on 127.0.0.1 (and the
// fault proxy between where a fault is needed): what installs and boots,
// what is refused before any flash access, what a failed download leaves
// (nothing live), resuming after cut connections, a file replaced on the
// server, server errors, a stalled server, bad certificates, and what
// --check fetches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/result_codes.h"
#include "tests/stream/stream_test_support.h"

namespace {

using stream_fixture::contains;
using stream_fixture::StreamInstall;
using ts::read_file;
using ts::run_result;

// Exit statuses: the low 8 bits of the result.
constexpr int exit_status(int result) { return result & 0xff; }
constexpr int kRefusedUnsigned = exit_status(UPFW_RESULT_NOT_SIGNED);
constexpr int kHttpStatus = exit_status(UPFW_RESULT_HTTP_STATUS);
constexpr int kTimedOut = exit_status(UPFW_RESULT_TIMED_OUT);
constexpr int kShort = exit_status(UPFW_RESULT_STREAM_SHORT);
constexpr int kChanged = exit_status(UPFW_RESULT_SOURCE_CHANGED);
constexpr int kCertRefused = exit_status(UPFW_RESULT_CERT_REFUSED);
constexpr int kPastTheEnd = exit_status(NAND_IMAGE_READ_FAILED | RUN_WRITE_FAILED | RUN_SLOT_FILESYS);

// Short limits keep the failing cases quick.
const std::vector<std::string> kQuick = {"--retries", "2", "--stall-timeout", "2", "--timeout", "60"};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A good image installs from every source and leaves the same flash as an
// install from the file: every partition byte for byte, and the new bank
// boots. With -a the update command is extracted as from a file.
TEST_F(StreamInstall, GoodImageInstallsFromEverySourceAsFromTheFile) {
  const std::string img = pack("fw.bin");
  ts::write_file(www + "/fw.as-html", read_file(img));
  camera("file");
  ASSERT_EQ(update({"-a", "-u", img}).status, 0);
  const std::string file_cam = cam;
  struct row {
    const char *what;
    std::vector<std::string> args;
    bool from_stdin;
  } rows[] = {
      {"http", {"-a", "-u", http("fw.bin")}, false},
      {"https, the test CA", {"-a", "-u", https("fw.bin"), "--ca", certs + "/ca.pem"}, false},
      {"standard input", {"-a", "-u", "-"}, true},
      {"http through the proxy, no -a", {"-u", via_proxy("fw.bin", {})}, false},
      // busybox's httpd labels its 206 answers text/html: a label is no page.
      {"http, labelled text/html", {"-a", "-u", http("fw.as-html")}, false},
  };
  int n = 0;
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    camera("cam" + std::to_string(n++));
    run_result r = update(w.args, w.from_stdin ? img : "");
    ASSERT_EQ(r.status, 0) << r.err;
    expect_new_bank_boots(img);
    for (int i = 0; i <= 10; i++) {
      const std::string dev = "/dev/mtd" + std::to_string(i);
      EXPECT_TRUE(read_file(cam + dev) == read_file(file_cam + dev)) << dev << " differs from the file install";
    }
    EXPECT_EQ(read_file(cam + "/mnt/nand/upfw.log").substr(0, 2), "0\n");
    if (w.args[0] == "-a") {
      EXPECT_TRUE(read_file(cam + "/dev/shm/update") == read_file(file_cam + "/dev/shm/update"));
    }
  }
}

// A signed image with its key stored installs, whether the server takes
// range requests (the block is fetched first) or not (it comes last).
TEST_F(StreamInstall, SignedImageWithItsKeyInstalls) {
  const std::string img = pack("signed.bin", "a");
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges" : "no ranges");
    camera(ranges ? "ranges" : "plain", {"b", "a"});
    ts::proxy_faults f;
    f.no_ranges = !ranges;
    run_result r = update({"-a", "-u", via_proxy("signed.bin", f)});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_new_bank_boots(img);
    EXPECT_EQ(read_file(cam + "/dev/shm/update").compare(0, 30, read_file(tmp + "/cmd.sh")), 0);
  }
}

// With a key stored, an unsigned, foreign or tampered image is refused with
// the reason a file gets, and nothing becomes live: the in-place
// partitions are never touched, the old bank boots, and a bank written
// from the refused image is not offered to -S. Where ranges work, what the
// block and the header tell (no block, a foreign key, a changed header) is
// known before any flash access; a changed payload shows only once it has
// passed, so banked payloads may be written first, as without ranges.
TEST_F(StreamInstall, UnsignedOrTamperedImagesAreRefused) {
  const std::string good = read_file(pack("good.bin", "a"));
  const std::string plain = read_file(pack("plain.bin"));
  const std::string foreign = read_file(pack("foreign.bin", "b"));
  using stream_fixture::flip;
  using stream_fixture::payload_at;
  struct row {
    const char *what;
    std::string bytes;
    const char *reason;
    bool known_from_block;
  } rows[] = {
      {"unsigned", plain, "no signature block", true},
      {"signed with a key not stored", foreign, "signed with an unknown key", true},
      {"reserved header byte", flip(good, 1000), "header changed since signing", true},
      {"file system byte", flip(good, payload_at(good, 3) + 1000), "payload changed since signing (slot fs)", false},
      {"boot loader byte", flip(good, payload_at(good, 1) + 10), "payload changed since signing (slot bld)", false},
  };
  int n = 0;
  for (const row &w : rows) {
    ts::write_file(www + "/bad.bin", w.bytes);
    for (bool ranges : {true, false}) {
      SCOPED_TRACE(std::string(w.what) + (ranges ? ", ranges" : ", no ranges"));
      camera("cam" + std::to_string(n++), {"a"});
      ts::proxy_faults f;
      f.no_ranges = !ranges;
      run_result r = update({"-a", "-u", via_proxy("bad.bin", f)});
      EXPECT_EQ(r.status, kRefusedUnsigned) << r.err;
      EXPECT_TRUE(contains(r.err, " refused: ") && contains(r.err, w.reason)) << r.err;
      if (ranges && w.known_from_block) {
        EXPECT_EQ(flash_changes(), 0) << ts::trace_text(cam);
      }
      for (const char *dev : stream_fixture::kInPlace) {
        EXPECT_EQ(ts::trace_count(cam, std::string("write ") + dev + " ") + ts::trace_count(cam, std::string("erase ") + dev + " "), 0) << dev;
      }
      expect_nothing_live();
      if (ts::trace_count(cam, "write /dev/mtd4 ") + ts::trace_count(cam, "write /dev/mtd6 ") > 0) {
        run_result s = update({"-S", "2"});
        EXPECT_NE(s.status, 0) << "a bank written from a refused image was offered: " << s.out;
        expect_old_bank_boots();
      }
    }
  }
}

// Ten connections cut at random offsets: the install resumes each time with
// a range request guarded by If-Range, completes, boots, and fetches at
// most 2% more than the image. Signed with the key stored too (the block
// first, then the rest).
TEST_F(StreamInstall, TenCutConnectionsResumeAndInstall) {
  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  for (bool is_signed : {false, true}) {
    SCOPED_TRACE(std::string(is_signed ? "signed" : "unsigned") + ", seed " + std::to_string(seed));
    const std::string img = pack(is_signed ? "signed.bin" : "fw.bin", is_signed ? "a" : "");
    const uint64_t size = read_file(img).size();
    camera(is_signed ? "signed" : "plain", is_signed ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    ts::proxy_faults f;
    std::uniform_int_distribution<uint64_t> offset(1, size - 1);
    while (f.drop_at.size() < 10) {
      const uint64_t at = offset(rng);
      if (std::find(f.drop_at.begin(), f.drop_at.end(), at) == f.drop_at.end()) f.drop_at.push_back(at);
    }
    // The default retries: every resume brings new bytes, so ten cuts
    // are ten fresh counts.
    run_result r = update({"-u", via_proxy(is_signed ? "signed.bin" : "fw.bin", f)});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_new_bank_boots(img);
    const std::vector<ts::proxy_request> reqs = proxy.requests();
    int cut = 0;
    for (size_t i = 0; i < reqs.size(); i++) {
      cut += reqs[i].cut;
      // Every range after the first answer is guarded by what that answer said.
      if (i > 0 && reqs[i].status == 206) {
        EXPECT_FALSE(reqs[i].if_range.empty()) << "unguarded: " << reqs[i].range;
      }
    }
    EXPECT_EQ(cut, 10);
    EXPECT_LE(proxy.body_bytes(), size + size / 50) << "fetched " << proxy.body_bytes() << " for " << size;
  }
}

// A stream that ends early, without retries, at each part of the image:
// the header, each payload, the signature block. Nothing becomes live.
TEST_F(StreamInstall, StreamCutShortAtEachPartFails) {
  const std::string img = read_file(pack("signed.bin", "a"));
  using stream_fixture::payload_at;
  struct row {
    const char *what;
    uint64_t at;
  } rows[] = {
      {"header", 40},
      {"update command", payload_at(img, 0) + 10},
      {"boot loader", payload_at(img, 1) + 1000},
      {"kernel", payload_at(img, 2) + 100000},
      {"file system", payload_at(img, 3) + 300000},
      {"signature block", stream_fixture::block_at(img) + 20},
  };
  int n = 0;
  for (const row &w : rows) {
    for (bool ranges : {true, false}) {
      SCOPED_TRACE(std::string(w.what) + (ranges ? ", ranges" : ", no ranges"));
      camera("cam" + std::to_string(n++), {"a"});
      ts::proxy_faults f;
      f.drop_at = {w.at};
      f.no_ranges = !ranges;
      run_result r = update({"-a", "-u", via_proxy("signed.bin", f), "--retries", "0"});
      EXPECT_EQ(r.status, kShort) << r.err;
      expect_nothing_live();
    }
  }
}

// The file is replaced on the server while the install is under way (after
// the first cut connection): the resume's If-Range guard fails, the install
// stops before the switch with the guard's message, and nothing of either
// file becomes live. The new file has the old one's size; once with a new
// modification time, once with the old one (only the ETag tells).
TEST_F(StreamInstall, FileReplacedBetweenConnectionsIsNeverMixed) {
  const std::string img = pack("fw.bin");
  const uint64_t size = read_file(img).size();
  for (bool same_time : {false, true}) {
    SCOPED_TRACE(same_time ? "same modification time" : "newer modification time");
    camera(same_time ? "same" : "newer");
    pack("fw.bin");
    const std::string next = pack("next.bin", "", 77);
    ASSERT_EQ(read_file(next).size(), size);
    const std::string touch = same_time ? "touch -r fw.bin next.bin" : "touch -d '+1 hour' next.bin";
    ASSERT_EQ(ts::run_shell(touch, {}, www).status, 0);
    ts::proxy_faults f;
    f.drop_at = {size / 2};
    f.swap_from = next;
    f.swap_to = img;
    run_result r = update(join({"-a", "-u", via_proxy("fw.bin", f)}, kQuick));
    EXPECT_EQ(r.status, kChanged) << r.err;
    EXPECT_TRUE(contains(r.err, "changed")) << r.err;
    expect_nothing_live();
  }
}

// Server answers that are no image: each fails with its own report and
// touches no partition (an answer that is no image at all: no flash at
// all; an image shorter than its header says passes the gate first, whose
// boot-environment write-back is the only flash change, as for a file).
TEST_F(StreamInstall, ServerErrorsFailCleanly) {
  const std::string img = read_file(pack("fw.bin"));
  ts::write_file(www + "/short.bin", img.substr(0, img.size() - 5000));
  struct row {
    const char *what;
    std::string path;
    int status;
    const char *report;  // a part of standard error
    bool env_written;
  } rows[] = {
      {"404", "missing.bin", kHttpStatus, "404", false},
      {"500", "fail.cgi", kHttpStatus, "500", false},
      {"redirect loop", "loop/fw.bin", kHttpStatus, "redirect", false},
      {"HTML page", "page.html", kHttpStatus, "HTML", false},
      // The server's length tells before any partition is erased, as an image file's size does.
      {"shorter than its header says", "short.bin", kPastTheEnd, "The fs payload runs past the end of the image!",
       true},
  };
  int n = 0;
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    camera("cam" + std::to_string(n++));
    run_result r = update(join({"-a", "-u", http(w.path)}, kQuick));
    EXPECT_EQ(r.status, w.status) << r.err;
    EXPECT_TRUE(contains(r.err, w.report)) << r.err;
    EXPECT_NE(read_file(cam + "/mnt/nand/upfw.log").substr(0, 2), "0\n");
    const int env = ts::trace_count(cam, "erase /dev/mtd1 ") + ts::trace_count(cam, "erase /dev/mtd2 ") +
                    ts::trace_count(cam, "write /dev/mtd1 ") + ts::trace_count(cam, "write /dev/mtd2 ");
    EXPECT_EQ(flash_changes() - env, 0) << "a partition was changed";
    if (!w.env_written) {
      EXPECT_EQ(env, 0);
    }
    expect_nothing_live();
  }
}

// A server that stops sending mid-file: every resume stalls at the same
// byte, the stall limit ends each try, the install fails well before its
// total limit, and nothing becomes live.
TEST_F(StreamInstall, StalledServerTimesOut) {
  const std::string img = pack("fw.bin");
  camera("cam");
  ts::proxy_faults f;
  f.stall_at = static_cast<int64_t>(read_file(img).size() * 3 / 4);
  const auto t0 = std::chrono::steady_clock::now();
  run_result r = update({"-a", "-u", via_proxy("fw.bin", f), "--retries", "1", "--stall-timeout", "1",
                         "--timeout", "100"});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, kTimedOut) << r.err;
  EXPECT_LT(seconds, 60) << "the stall limit did not end the tries";
  EXPECT_GE(proxy.requests().size(), 2u) << "no retry after the stall";
  expect_nothing_live();
}

// A certificate that the CA given does not vouch for, or one for another
// host name, or a test CA unknown to the system store: refused before any
// byte is used.
TEST_F(StreamInstall, BadCertificatesAreRefused) {
  pack("fw.bin");
  ts::web_server wrong_name;
  const ts::tls_files tls = {certs + "/wrongname.pem", certs + "/wrongname.key"};
  ASSERT_EQ(mkdir((tmp + "/wrongname").c_str(), 0755), 0);
  ASSERT_TRUE(wrong_name.start(www, tmp + "/wrongname", &tls)) << wrong_name.error();
  const std::string wrong_url = "https://127.0.0.1:" + std::to_string(wrong_name.https_port()) + "/fw.bin";
  struct row {
    const char *what;
    std::vector<std::string> args;
  } rows[] = {
      {"another CA", {"-u", https("fw.bin"), "--ca", certs + "/other-ca.pem"}},
      {"system store", {"-u", https("fw.bin")}},
      {"wrong host name", {"-u", wrong_url, "--ca", certs + "/ca.pem"}},
  };
  int n = 0;
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    camera("cam" + std::to_string(n++));
    run_result r = update(join(w.args, kQuick));
    EXPECT_EQ(r.status, kCertRefused) << r.err;
    EXPECT_TRUE(contains(r.err, "certificate")) << r.err;
    EXPECT_EQ(flash_changes(), 0);
    expect_nothing_live();
  }
}

// --check fetches the header, and with keys stored the signature block,
// nothing more: the bytes served stay far below the image's size, and the
// verdict is that of the file's check.
TEST_F(StreamInstall, CheckFetchesOnlyHeaderAndBlock) {
  const size_t fs_bytes = 1900u * 1024;  // fills most of the sim camera's 2 MiB bank
  for (bool is_signed : {false, true}) {
    SCOPED_TRACE(is_signed ? "signed, key stored" : "unsigned, no keys");
    const std::string name = is_signed ? "signed.bin" : "fw.bin";
    const std::string img = pack(name, is_signed ? "a" : "", 5, fs_bytes);
    const std::string bytes = read_file(img);
    camera(is_signed ? "signed" : "plain", is_signed ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    run_result file = update({"--check", img});
    run_result r = update({"--check", via_proxy(name, {})});
    EXPECT_EQ(r.status, file.status) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "verdict: the update would go ahead")) << r.out;
    const uint64_t needed =
        stream_fixture::payload_at(bytes, 0) + (is_signed ? bytes.size() - stream_fixture::block_at(bytes) : 0);
    EXPECT_LE(proxy.body_bytes(), needed + 1024) << "needed " << needed << " of " << bytes.size();
    EXPECT_EQ(flash_changes(), 0);
  }
}

}  // namespace
