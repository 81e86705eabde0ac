// Installs from a stream (update -u - with the image on a pipe): a whole
// image installs and boots; a stream cut short at every part of the image,
// and an unsigned or tampered image with a key stored, leave nothing live:
// the old bank boots with its boot loader, the other bank is marked
// incomplete once it was touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/fetch_protocol.h"
#include "common/result_codes.h"
#include "image/upfw_image.h"
#include "upgrade/upgrade_test_support.h"

namespace {

constexpr uint32_t KiB = 1024;

class StreamInstall : public ::testing::Test {
 protected:
  void TearDown() override { kit::remove_tree(dir_); }
  // A camera (with key k.pub when `keyed`) and an image with every kind of
  // payload, signed by k when `sign`.
  bool make(bool keyed, bool sign, const std::string &sign_args = "") {
    std::string keys_dir = kit::temp_dir();
    std::string out;
    if (kit::run("cd " + keys_dir + " && " + kit::bin("upfw-pack") + " keygen k", &out) != 0) {
      ADD_FAILURE() << out;
      return false;
    }
    dir_ = kit::camera(std::string("--ai-update") + (keyed ? " --key " + keys_dir + "/k.pub" : ""));
    if (dir_.empty()) return false;
    kit::write_file(dir_ + "/cmd.bin", "#!/bin/sh\necho new\n");
    kit::write_file(dir_ + "/bld.bin", kit::payload(100 * KiB, 13));
    kit::write_file(dir_ + "/ker.bin", kit::payload(300 * KiB + 100, 11));
    kit::write_file(dir_ + "/fs.bin", kit::payload(700 * KiB, 12));
    kit::write_file(dir_ + "/ai.bin", kit::payload(50 * KiB, 14));
    const std::string d = dir_ + "/";
    image_ = kit::pack(dir_, "update.bin",
                       "--version 45.7.0.81 --bld-version 45.7.5.2 --ai-mask 0x10 --cmd " + d + "cmd.bin --bld " + d +
                           "bld.bin --ker " + d + "ker.bin --fs " + d + "fs.bin --ai " + d + "ai.bin" +
                           (sign ? " --sign " + keys_dir + "/k.key" + sign_args : ""));
    kit::remove_tree(keys_dir);
    const std::string bytes = kit::read_file(image_);
    if (image_.empty() || bytes.size() < UPFW_HEADER_SIZE) return false;
    image_decode_header(reinterpret_cast<const uint8_t *>(bytes.data()), &header_);
    size_ = bytes.size();
    return true;
  }
  // `update ARGS -` with the first `bytes` of the image on its standard input.
  int update_from_pipe(size_t bytes, const std::string &args = "-u") {
    return kit::run("head -c " + std::to_string(bytes) + " " + image_ + " | UPFW_SIM_ROOT=" + dir_ + " " +
                        kit::bin("update") + " " + args + " -",
                    &out_);
  }
  std::string boot() {
    std::string out;
    kit::run(kit::bin("upfw-simcam") + " boot " + dir_ + " --image " + image_, &out);
    return out;
  }
  std::string env() {
    std::string out;
    kit::run(kit::bin("upfw-simcam") + " env " + dir_, &out);
    return out;
  }
  // The camera as it was: bank 1 boots, the old boot loader and AI
  // partition, no extracted command.
  void expect_nothing_live(const std::string &what) {
    const std::string b = boot();
    EXPECT_NE(std::string::npos, b.find("boot: bank 1")) << what << "\n" << b << out_;
    EXPECT_NE(std::string::npos, b.find("matches the camera's installed boot loader")) << what << "\n" << b;
    EXPECT_NE(std::string::npos, b.find("ai: erased")) << what << "\n" << b;
    EXPECT_NE(std::string::npos, b.find("bootable")) << what << "\n" << b;
    EXPECT_NE(0, access((dir_ + "/dev/shm/update").c_str(), F_OK)) << what;
  }
  bool bank2_marked() { return env().find("upfw_incomplete=2") != std::string::npos; }
  uint32_t start(int slot) const { return header_.slots[slot].offset; }
  uint32_t end(int slot) const { return header_.slots[slot].offset + header_.slots[slot].size; }

  std::string dir_, image_, out_;
  upfw_header header_{};
  size_t size_ = 0;
};

TEST_F(StreamInstall, WholeImageFromAPipeInstallsAndBoots) {
  UPFW_SKIP_WITHOUT_SIM();
  for (const char *args : {"-u", "-a -u"}) {
    SCOPED_TRACE(args);
    ASSERT_TRUE(make(false, false));
    ASSERT_EQ(0, update_from_pipe(size_, args)) << out_;
    const std::string b = boot();
    EXPECT_NE(std::string::npos, b.find("boot: bank 2")) << b;
    EXPECT_NE(std::string::npos, b.find("uboot: ver 0x2d070502")) << b;
    EXPECT_NE(std::string::npos, b.find("ai: new")) << b;
    EXPECT_FALSE(bank2_marked());
    EXPECT_EQ(std::string(args) == "-a -u", access((dir_ + "/dev/shm/update").c_str(), X_OK) == 0);
    kit::remove_tree(dir_);
  }
}

TEST_F(StreamInstall, SignedImageWithItsKeyInstalls) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make(true, true));
  ASSERT_EQ(0, update_from_pipe(size_)) << out_;
  EXPECT_NE(std::string::npos, boot().find("boot: bank 2"));
}

// The stream ends inside each part of the image: the header, each payload
// (the banked ones are then half written), the signature block.
TEST_F(StreamInstall, StreamCutShortLeavesNothingLive) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make(true, true));
  struct cut {
    const char *where;
    size_t at;
    bool bank_touched;
    int status;
    const char *says;
  };
  const int early = 256 + UPFW_RESULT_STREAM_SHORT;
  // A pipe does not say how long the image is: a block cut short is no
  // block, and the image is refused as not signed.
  const std::vector<cut> cuts = {
      {"header", 1000, false, early, "ended"},
      {"cmd", start(UPFW_CMD) + 10, false, early, "ended"},
      {"bld", (start(UPFW_BLD) + end(UPFW_BLD)) / 2, false, early, "ended"},
      {"ker", (start(UPFW_KER) + end(UPFW_KER)) / 2, true, early, "ended"},
      {"fs", (start(UPFW_FS) + end(UPFW_FS)) / 2, true, early, "ended"},
      {"ai", (start(UPFW_AI) + end(UPFW_AI)) / 2, true, early, "ended"},
      {"signature block", size_ - 20, true, 256 + UPFW_RESULT_NOT_SIGNED, "refused"},
  };
  for (const cut &c : cuts) {
    SCOPED_TRACE(c.where);
    ASSERT_TRUE(make(true, true));
    const int status = update_from_pipe(c.at);
    EXPECT_EQ(c.status, status) << out_;
    EXPECT_NE(std::string::npos, out_.find(c.says)) << out_;
    expect_nothing_live(c.where);
    EXPECT_EQ(c.bank_touched, bank2_marked());
    kit::remove_tree(dir_);
  }
}

// With a key stored, an image that is not signed by it, or whose payload
// changed after signing, is refused once its block has come (at the end
// of a pipe): the banked payloads were written, nothing became live.
TEST_F(StreamInstall, UnsignedOrTamperedImageIsRefusedBeforeAnythingIsLive) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *what;
    bool sign;
    long flip;  // byte of the image changed; -1 none
  };
  for (const row &r : std::vector<row>{{"unsigned", false, -1}, {"tampered fs", true, 0}, {"tampered bld", true, 1}}) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(make(true, r.sign));
    if (r.flip >= 0) {
      std::string bytes = kit::read_file(image_);
      const int slot = r.flip == 0 ? UPFW_FS : UPFW_BLD;
      bytes[start(slot) + 777] ^= 0x5a;
      kit::write_file(image_, bytes);
    }
    EXPECT_EQ(256 + UPFW_RESULT_NOT_SIGNED, update_from_pipe(size_, "-a -u")) << out_;
    EXPECT_NE(std::string::npos, out_.find("refused")) << out_;
    expect_nothing_live(r.what);
    EXPECT_TRUE(bank2_marked());
    kit::remove_tree(dir_);
  }
}

// The camera's security floor against a stream whose block comes last: an
// image below the floor is refused once its block has come, as an unsigned
// one is (nothing live, the touched bank marked); at the floor it installs,
// and with boot counting off the switch raises the floor to its version.
TEST_F(StreamInstall, SecurityFloorJudgesTheBlockThatCameLast) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *floor;
    int status;
    const char *floor_after;
  };
  for (const row &r : {row{"4", 256 + UPFW_RESULT_BELOW_FLOOR, "4"}, row{"3", 0, "3"}, row{"2", 0, "3"}}) {
    SCOPED_TRACE(std::string("floor ") + r.floor);
    ASSERT_TRUE(make(true, true, " --security-version 3"));
    ASSERT_EQ(0, kit::run(kit::bin("upfw-env-setvar") + " " + dir_ + " security_floor " + r.floor));
    EXPECT_EQ(r.status, update_from_pipe(size_, "-a -u")) << out_;
    EXPECT_NE(std::string::npos, env().find(std::string("security_floor=") + r.floor_after + "\n")) << env();
    if (r.status != 0) {
      EXPECT_NE(std::string::npos, out_.find("security version 3 is below the camera's security floor 4")) << out_;
      expect_nothing_live(r.floor);
      EXPECT_TRUE(bank2_marked());
    } else {
      EXPECT_NE(std::string::npos, boot().find("boot: bank 2"));
    }
    kit::remove_tree(dir_);
  }
}

// A dry run from a pipe reads the header, and the payloads only when the
// signature block that checks them comes after them (a key stored): without
// a key the CRC-32 line says the payloads were not checked, never "good".
TEST_F(StreamInstall, CheckFromAPipeSaysWhetherThePayloadsWereChecked) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    bool keyed;
    const char *args;
    const char *says;
  };
  const row rows[] = {
      {false, "--check", "payload CRC-32: not checked (the payloads were not read"},
      {false, "--check --json", "\"crc_good\":null"},
      {true, "--check", "payload CRC-32: good\n"},
      {true, "--check --json", "\"crc_good\":true"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.args) + (r.keyed ? " with a key" : " without a key"));
    ASSERT_TRUE(make(r.keyed, r.keyed));
    EXPECT_EQ(0, update_from_pipe(size_, r.args)) << out_;
    EXPECT_NE(std::string::npos, out_.find(r.says)) << out_;
    expect_nothing_live(r.args);
    EXPECT_FALSE(bank2_marked());
    kit::remove_tree(dir_);
  }
}

// upfw-fetch's answer lines: only the exact forms are taken.
TEST(FetchProtocol, ParsesOnlyWellFormedLines) {
  struct row {
    const char *line;
    fetch_line_kind kind;
  };
  const row rows[] = {
      {"DONE", FETCH_LINE_DONE},
      {"DATA 1", FETCH_LINE_DATA},
      {"DATA 65536", FETCH_LINE_DATA},
      {"SIZE 1398784 1", FETCH_LINE_SIZE},
      {"SIZE 0 0", FETCH_LINE_SIZE},
      {"FAIL http 404 the server answered HTTP status 404", FETCH_LINE_FAIL},
      {"FAIL changed 200 ", FETCH_LINE_FAIL},
      {"", FETCH_LINE_BAD},
      {"DONE ", FETCH_LINE_BAD},
      {"DATA", FETCH_LINE_BAD},
      {"DATA 0", FETCH_LINE_BAD},
      {"DATA 65537", FETCH_LINE_BAD},
      {"DATA -5", FETCH_LINE_BAD},
      {"DATA 12x", FETCH_LINE_BAD},
      {"DATA  12", FETCH_LINE_BAD},
      {"DATA 99999999999999999999999", FETCH_LINE_BAD},
      {"SIZE 10", FETCH_LINE_BAD},
      {"SIZE 10 2", FETCH_LINE_BAD},
      {"SIZE 10 1 ", FETCH_LINE_BAD},
      {"FAIL http", FETCH_LINE_BAD},
      {"FAIL http 404", FETCH_LINE_BAD},
      {"FAIL nonsense 0 text", FETCH_LINE_BAD},
      {"FAIL http 4040 text", FETCH_LINE_BAD},
      {"data 10", FETCH_LINE_BAD},
  };
  for (const row &r : rows) {
    fetch_line out;
    EXPECT_EQ(r.kind, fetch_parse_line(r.line, strlen(r.line), &out)) << "\"" << r.line << "\"";
  }
  fetch_line out;
  ASSERT_EQ(FETCH_LINE_FAIL, fetch_parse_line("FAIL http 404 not \x01here", 23, &out));
  EXPECT_EQ(UPFW_RESULT_HTTP_STATUS, out.result);
  EXPECT_EQ(404, out.status);
  EXPECT_STREQ("not ?here", out.text);
  ASSERT_EQ(FETCH_LINE_SIZE, fetch_parse_line("SIZE 1398784 1", 14, &out));
  EXPECT_EQ(1398784u, out.total);
  EXPECT_TRUE(out.ranges);
  const char with_newline[] = "DATA 5\nDATA 6";
  EXPECT_EQ(FETCH_LINE_BAD, fetch_parse_line(with_newline, sizeof with_newline - 1, &out));
  // Each KIND word names its own status.
  const std::pair<const char *, int> kinds[] = {
      {"FAIL connect 0 x", UPFW_RESULT_CONNECT_FAILED}, {"FAIL http 404 x", UPFW_RESULT_HTTP_STATUS},
      {"FAIL timeout 0 x", UPFW_RESULT_TIMED_OUT},      {"FAIL short 200 x", UPFW_RESULT_STREAM_SHORT},
      {"FAIL changed 200 x", UPFW_RESULT_SOURCE_CHANGED}, {"FAIL cert 0 x", UPFW_RESULT_CERT_REFUSED},
      {"FAIL other 0 x", UPFW_RESULT_FETCH_FAILED},
  };
  for (const auto &k : kinds) {
    ASSERT_EQ(FETCH_LINE_FAIL, fetch_parse_line(k.first, strlen(k.first), &out)) << k.first;
    EXPECT_EQ(k.second, out.result) << k.first;
  }
  const std::string too_long = "FAIL http 500 " + std::string(FETCH_LINE_MAX, 'x');
  EXPECT_EQ(FETCH_LINE_BAD, fetch_parse_line(too_long.data(), too_long.size(), &out));
}

}  // namespace
