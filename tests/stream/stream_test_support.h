// The fixture of the download tests: a sim camera, a folder of images
// served by a real lighttpd on 127.0.0.1 (http and https), the fault proxy
// on demand, and the checks of what a failed download may leave: nothing
// live (the old bank boots, the in-place partitions as they were, no
// runnable update command).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/test_support.h"
#include "tests/support/web_server.h"

namespace stream_fixture {

using ts::read_file;
using ts::run_result;

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Little-endian word of an image; the slot table: 80 bytes a slot, the
// payload's offset first.
inline uint32_t le32(const std::string &s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
inline size_t payload_at(const std::string &img, int slot) { return le32(img, slot * 80u); }
// A signed image ends with its block, whose length is the image's last word.
inline size_t block_at(const std::string &img) { return img.size() - le32(img, img.size() - 4); }

inline std::string flip(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x40);
  return s;
}

// The sim camera's partitions that an update writes in place.
inline const char *const kInPlace[] = {"/dev/mtd0" /* uboot */, "/dev/mtd10" /* ai */};

class StreamInstall : public ::testing::Test {
 protected:
  static std::string certs;  // the test certificates, made once
  std::string tmp, www, cam;
  ts::web_server web;
  ts::fault_proxy proxy;
  std::vector<std::string> in_place_before;

  static void SetUpTestSuite() {
    if (!UPFW_TEST_HAVE_SIM) return;
    certs = ts::make_temp_dir("upfw-certs-");
    std::string error;
    if (certs.empty() || !ts::make_test_certificates(certs, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      certs.clear();
    }
  }
  static void TearDownTestSuite() {
    if (!certs.empty()) ts::remove_tree(certs);
  }

  void SetUp() override {
    UPFW_SKIP_WITHOUT_SIM();
    ASSERT_FALSE(certs.empty()) << "no test certificates";
    tmp = ts::make_temp_dir("upfw-stream-");
    ASSERT_FALSE(tmp.empty());
    www = tmp + "/www";
    ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    cli_fixture::write_sample_payloads(tmp);
    ASSERT_EQ(tool("upfw-pack", {"keygen", "a"}).status, 0);
    ASSERT_EQ(tool("upfw-pack", {"keygen", "b"}).status, 0);
    ts::write_file(www + "/fail.cgi", "#!/bin/sh\nexit 1\n");
    ASSERT_EQ(chmod((www + "/fail.cgi").c_str(), 0755), 0);
    ts::write_file(www + "/page.html", "<!DOCTYPE html>\n<html><body><h1>Camera firmware</h1></body></html>\n");
    // No lighttpd is a failure, not a skip: CI installs it.
    const ts::tls_files tls = {certs + "/server.pem", certs + "/server.key"};
    ASSERT_TRUE(web.start(www, tmp, &tls)) << web.error();
  }

  void TearDown() override {
    proxy.stop();
    web.stop();
    if (tmp.empty()) return;
    if (!HasFailure())
      EXPECT_TRUE(ts::remove_tree(tmp));
    else
      fprintf(stderr, "kept %s for inspection\n", tmp.c_str());
  }

  run_result tool(const std::string &name, std::vector<std::string> args, const std::string &sim = "") {
    args.insert(args.begin(), ts::bin(name));
    return ts::run_program(args, {sim.empty() ? "UPFW_SIM_ROOT" : "UPFW_SIM_ROOT=" + sim}, tmp);
  }

  // `update` on the camera under a time limit, so that a download that
  // hangs fails its case instead of the whole program.
  run_result update(std::vector<std::string> args, const std::string &stdin_file = "") {
    std::string cmd = "exec /usr/bin/timeout -s KILL 120 '" + ts::bin("update") + "'";
    for (const std::string &a : args) cmd += " '" + a + "'";
    if (!stdin_file.empty()) cmd += " <'" + stdin_file + "'";
    return ts::run_shell(cmd, {"UPFW_SIM_ROOT=" + cam}, tmp);
  }

  // A camera in tmp/NAME trusting the given public keys (tmp/KEY.pub); it
  // becomes the one update() works on. Remembers its in-place partitions.
  void camera(const std::string &name, const std::vector<std::string> &keys = {}) {
    std::vector<std::string> opts;
    for (const std::string &k : keys) opts.insert(opts.end(), {"--key", tmp + "/" + k + ".pub"});
    cam = tmp + "/" + name;
    run_result r = ts::create_camera(cam, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    in_place_before.clear();
    for (const char *dev : kInPlace) in_place_before.push_back(read_file(cam + dev));
    ts::clear_trace(cam);
  }

  // The sample image (boot loader, kernel, file system, update command) in
  // the served folder, signed with tmp/KEY.key when a key is named; the
  // file system payload's bytes come from `seed` (same size for every seed).
  std::string pack(const std::string &name, const std::string &key = "", unsigned seed = 0,
                   size_t fs_bytes = 0) {
    std::string fs = "fs.bin";
    if (seed != 0 || fs_bytes != 0) {
      fs = "fs-" + std::to_string(seed) + ".bin";
      ts::write_file(tmp + "/" + fs, ts::payload(fs_bytes != 0 ? fs_bytes : 700 * 1024 + 5, seed));
    }
    std::vector<std::string> args = {"-o", www + "/" + name, "--cmd", "cmd.sh", "--bld", "bld.bin", "--ker",
                                     "ker.bin", "--fs", fs, "--version", "45.7.0.81", "--bld-version",
                                     "45.7.5.2", "--date", "2024/02/01", "--ai-mask", "0x10"};
    if (!key.empty()) args.insert(args.end(), {"--sign", key + ".key"});
    run_result r = tool("upfw-pack", args);
    EXPECT_EQ(r.status, 0) << r.err;
    return www + "/" + name;
  }

  std::string http(const std::string &path) { return "http://127.0.0.1:" + std::to_string(web.http_port()) + "/" + path; }
  std::string https(const std::string &path) {
    return "https://127.0.0.1:" + std::to_string(web.https_port()) + "/" + path;
  }
  // The proxy in front of the http port, with these faults.
  std::string via_proxy(const std::string &path, const ts::proxy_faults &faults) {
    EXPECT_TRUE(proxy.start(web.http_port(), faults)) << proxy.error();
    return "http://127.0.0.1:" + std::to_string(proxy.port()) + "/" + path;
  }

  // Erases and page writes on the flash since the trace was cleared.
  int flash_changes() {
    const std::string t = ts::trace_text(cam);
    return ts::count_prefix(t, "erase ") + ts::count_prefix(t, "write /dev/mtd");
  }

  // The boot loader starts the old bank (bank 1) with a kernel and file
  // system that match their records.
  void expect_old_bank_boots() {
    run_result r = tool("upfw-simcam", {"boot", cam});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "boot: bank 1")) << r.out;
  }

  // The new bank boots with the image's kernel and file system.
  void expect_new_bank_boots(const std::string &image) {
    run_result r = tool("upfw-simcam", {"boot", cam, "--image", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "boot: bank 2")) << r.out;
  }

  // What a refused or failed download leaves: the old bank boots, the
  // in-place partitions hold what they held, and no update command is
  // runnable (-a extracts it only after every check has passed).
  void expect_nothing_live() {
    expect_old_bank_boots();
    for (size_t i = 0; i < in_place_before.size(); i++)
      EXPECT_TRUE(read_file(cam + kInPlace[i]) == in_place_before[i]) << kInPlace[i] << " changed";
    struct stat st;
    if (stat((cam + "/dev/shm/update").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0111, 0u) << "runnable update command";
    }
  }
};

inline std::string StreamInstall::certs;

}  // namespace stream_fixture
