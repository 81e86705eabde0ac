// Listing, verification and extraction of update images, on fixture images
// built here byte by byte (so that malformed headers can be made too).
#include "image/upfw_image.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/crc32.h"
#include "common/fwtypes.h"
#include "image/image_test_support.h"
#include "platform/platform.h"
#if UPFW_TEST_HAVE_SIM
#include "sim/sim.h"
#endif

namespace fs = std::filesystem;

namespace {

// Runs `body` in a child process whose standard output is dropped and whose
// standard error goes, write-only, to the file `err_path`; the child must
// end with what `body` returns being 0. Gives the text of its standard error.
std::string stderr_of_child(const std::string &err_path, const std::function<int()> &body) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return "";
  }
  if (pid == 0) {
    if (freopen("/dev/null", "w", stdout) == nullptr || freopen(err_path.c_str(), "w", stderr) == nullptr)
      _exit(2);
    int rc = body();
    fflush(stderr);
    _exit(rc);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return read_file(err_path);
}

const uint32_t k_date = date_word(2024, 3, 5);

// 45.7.<slot>.80: a different version word in every slot.
uint32_t slot_version(int i) { return 0x2d070050u | static_cast<uint32_t>(i) << 8; }

struct image_fixture {
  upfw_header hdr;
  std::string body;  // everything after the header
};

// All seven slots named and versioned; payloads[i] non-empty gives slot i a
// payload placed right after the previous one (no padding: the readers do
// not care, and odd sizes exercise the chunking).
image_fixture make_image(const std::string (&payloads)[UPFW_SLOT_COUNT]) {
  image_fixture f;
  memset(&f.hdr, 0, sizeof f.hdr);
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    upfw_slot &s = f.hdr.slots[i];
    snprintf(s.name, sizeof s.name, "%s", slot_table[i]);
    s.version = slot_version(i);
    if (payloads[i].empty()) continue;
    s.offset = static_cast<uint32_t>(UPFW_HEADER_SIZE + f.body.size());
    s.size = static_cast<uint32_t>(payloads[i].size());
    s.date = k_date;
    s.crc32 = crc32(0, payloads[i].data(), payloads[i].size());
    f.body += payloads[i];
  }
  return f;
}

void write_image(const std::string &path, const image_fixture &f) {
  write_file(path, std::string(reinterpret_cast<const char *>(&f.hdr), sizeof f.hdr) + f.body);
}

struct captured {
  int rc;
  std::string out;
  std::string err;
};

// Runs one operation with standard output and standard error captured.
#define CAPTURE(expr)                                                  \
  [&]() {                                                              \
    testing::internal::CaptureStdout();                                \
    testing::internal::CaptureStderr();                                \
    int rc_ = (expr);                                                  \
    std::string out_ = testing::internal::GetCapturedStdout();         \
    return captured{rc_, out_, testing::internal::GetCapturedStderr()}; \
  }()

// cmd 22 bytes, ker 2048 bytes, fs 1025 bytes; the other slots without payload.
image_fixture sample_image() {
  std::string p[UPFW_SLOT_COUNT];
  p[UPFW_CMD] = "#!/bin/sh\necho update\n";
  p[UPFW_KER] = std::string(2048, '\xA5');
  p[UPFW_FS] = std::string(1025, 'f');
  return make_image(p);
}

TEST_F(ImageTest, ListingOfWellFormedImage) {
  write_image(img, sample_image());
  captured r = CAPTURE(list_img_info(img.c_str()));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Image info: \n"
            "cmd: \n"
            "offset  = 0x00000800\n"
            "size    = 0 K\n"
            "addr    = 0x00000000\n"
            "flag    = 0x00000000\n"
            "date    = 2024/3/5\n"
            "crc32   = 0x7E07361C\n"
            "version = 45.7.0.80\n"
            "bld: \n"
            "version = 45.7.1.80\n"
            "ker: \n"
            "offset  = 0x00000816\n"
            "size    = 2 K\n"
            "addr    = 0x00000000\n"
            "flag    = 0x00000000\n"
            "date    = 2024/3/5\n"
            "crc32   = 0x52787922\n"
            "version = 45.7.2.80\n"
            "fs: \n"
            "offset  = 0x00001016\n"
            "size    = 1 K\n"
            "addr    = 0x00000000\n"
            "flag    = 0x00000000\n"
            "date    = 2024/3/5\n"
            "crc32   = 0x4DAAD80E\n"
            "version = 45.7.3.80\n"
            "tool: \n"
            "version = 45.7.4.80\n"
            "bld2: \n"
            "version = 45.7.5.80\n"
            "ai: \n"
            "version = 45.7.6.80\n");
}

TEST_F(ImageTest, VerificationOfWellFormedImage) {
  image_fixture f = sample_image();
  f.hdr.slots[UPFW_KER].addr = 0x42000000;  // carried and printed, never acted upon
  f.hdr.slots[UPFW_KER].flag = 0x80000001;
  write_image(img, f);
  captured r = CAPTURE(check_img_crc(img.c_str()));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "cmd: \n"
            "offset  = 0x00000800\n"
            "size    = 0x00000016 (0 K)\n"
            "addr    = 0x00000000\n"
            "flag    = 0x00000000\n"
            "date    = 2024/3/5\n"
            "crc32   = 0x7E07361C\n"
            "version = 45.7.0.80\n"
            "ker: \n"
            "offset  = 0x00000816\n"
            "size    = 0x00000800 (2 K)\n"
            "addr    = 0x42000000\n"
            "flag    = 0x80000001\n"
            "date    = 2024/3/5\n"
            "crc32   = 0x52787922\n"
            "version = 45.7.2.80\n"
            "fs: \n"
            "offset  = 0x00001016\n"
            "size    = 0x00000401 (1 K)\n"
            "addr    = 0x00000000\n"
            "flag    = 0x00000000\n"
            "date    = 2024/3/5\n"
            "crc32   = 0x4DAAD80E\n"
            "version = 45.7.3.80\n");

  upfw_header hdr;
  EXPECT_EQ(image_get_header_info(img.c_str(), &hdr), 0);
  EXPECT_EQ(memcmp(&hdr, &f.hdr, sizeof hdr), 0);
}

// Payload lengths around the 1024-byte chunk: the CRC is chained over the
// chunks and must equal the one-call value for every length.
TEST_F(ImageTest, VerificationAcrossChunkBoundaries) {
  const size_t lengths[] = {1, 1023, 1024, 1025, 2047, 2048, 3073};
  for (size_t n : lengths) {
    std::string p[UPFW_SLOT_COUNT];
    p[UPFW_TOOL] = std::string(n, '\0');
    for (size_t k = 0; k < n; k++) p[UPFW_TOOL][k] = static_cast<char>(k * 7 + n);
    write_image(img, make_image(p));
    captured r = CAPTURE(check_img_crc(img.c_str()));
    EXPECT_EQ(r.rc, 0) << "payload length " << n << ": " << r.err;
  }
}

// Header reads of files that are no image, and headers that name nothing.
TEST_F(ImageTest, ShortFileAndEmptyImage) {
  write_file(img, std::string(2047, '\0'));
  const std::string bad = "Bad size: \"" + img + "\" is no valid image\n";
  upfw_header hdr;
  captured r = CAPTURE(image_get_header_info(img.c_str(), &hdr));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, bad);
  r = CAPTURE(check_img_crc(img.c_str()));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, bad);
  r = CAPTURE(list_img_info(img.c_str()));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, bad);

  // 2048 bytes, seven names and versions, no payload at all.
  std::string none[UPFW_SLOT_COUNT];
  write_image(img, make_image(none));
  r = CAPTURE(list_img_info(img.c_str()));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out,
            "Image info: \ncmd: \nversion = 45.7.0.80\nbld: \nversion = 45.7.1.80\n"
            "ker: \nversion = 45.7.2.80\nfs: \nversion = 45.7.3.80\ntool: \nversion = 45.7.4.80\n"
            "bld2: \nversion = 45.7.5.80\nai: \nversion = 45.7.6.80\n");
  r = CAPTURE(check_img_crc(img.c_str()));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(ImageTest, MissingPathOrFile) {
  upfw_header hdr;
  captured r = CAPTURE(image_get_header_info(nullptr, &hdr));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, "Please input datafile\n");
  r = CAPTURE(list_img_info(nullptr));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, "Please input datafile\n");
  r = CAPTURE(check_img_crc(nullptr));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, "Please input datafile\n");
  r = CAPTURE(check_img_crc(img.c_str()));  // not created
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, "open output imager: No such file or directory\n");
}

// Headers that lie: the verification reports and fails at the first bad
// slot, after printing its block; the slots before it passed.
TEST_F(ImageTest, VerificationFailures) {
  struct {
    const char *what;
    int slot;
    uint32_t offset;  // 0: keep
    uint32_t size;    // 0: keep
    bool flip_byte;
    const char *err;
  } cases[] = {
      {"changed byte", UPFW_KER, 0, 0, true, "check_img_crc ker failed\n"},
      {"payload past the end", UPFW_FS, 0, 0x2000, false, "read output imager: Success\n"},
      {"offset past the end", UPFW_FS, 0x100000, 0, false, "read output imager: Success\n"},
      {"offset + size past 4 GiB", UPFW_FS, 0xFFFFF800u, 0x1000, false, "read output imager: Success\n"},
      {"size near 4 GiB", UPFW_FS, 0, 0xFFFFFFFFu, false, "read output imager: Success\n"},
  };
  for (const auto &c : cases) {
    image_fixture f = sample_image();
    upfw_slot &s = f.hdr.slots[c.slot];
    if (c.offset) s.offset = c.offset;
    if (c.size) s.size = c.size;
    if (c.flip_byte) f.body[s.offset - UPFW_HEADER_SIZE + 100] ^= 0x01;
    write_image(img, f);
    captured r = CAPTURE(check_img_crc(img.c_str()));
    EXPECT_EQ(r.rc, -1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // Earlier slots printed and passed; the failing slot's block is last.
    std::string name = std::string(slot_table[c.slot]) + ": \n";
    const std::string last = "version = 45.7." + std::to_string(c.slot) + ".80\n";
    EXPECT_EQ(r.out.find("cmd: \n"), 0u) << c.what;
    EXPECT_NE(r.out.rfind(name), std::string::npos) << c.what;
    ASSERT_GE(r.out.size(), last.size()) << c.what;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << c.what;
  }
}

// The output's file system takes only part of a chunk (here a file size
// limit): the copy fails with its report, and the report does not name an
// older, unrelated error. Runs in a child that carries the limit.
TEST_F(ImageTest, CopyStoppedByShortWrite) {
  std::string p[UPFW_SLOT_COUNT];
  p[UPFW_CMD] = std::string(3000, 'c');
  write_image(img, make_image(p));
  const std::string out = dir + "/update";
  const std::string err = stderr_of_child(dir + "/stderr.txt", [&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1500, 1500};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    int fd = plat_open(img.c_str(), O_RDONLY);
    if (fd < 0) return 4;
    errno = ENOENT;  // left over from something earlier
    return copy_img_range(fd, out.c_str(), UPFW_HEADER_SIZE, 3000) == -1 ? 0 : 1;
  });
  EXPECT_EQ(err, "write output imager: Success\n");
  EXPECT_EQ(read_file(out), std::string(1500, 'c'));
}

// A payload under an empty name is neither listed nor verified, and a slot
// with only one of offset and size set carries no payload.
TEST_F(ImageTest, UnnamedAndHalfSetSlotsAreSkipped) {
  image_fixture f = sample_image();
  f.hdr.slots[UPFW_KER].name[0] = '\0';
  f.hdr.slots[UPFW_KER].crc32 ^= 1;  // would fail if it were verified
  f.hdr.slots[UPFW_TOOL].offset = 0x800;  // size 0
  f.hdr.slots[UPFW_AI].size = 0x800;      // offset 0
  write_image(img, f);
  captured r = CAPTURE(check_img_crc(img.c_str()));
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.find("0x00000816"), std::string::npos);  // the unnamed kernel's offset
  EXPECT_EQ(r.out.find("tool"), std::string::npos);
  r = CAPTURE(list_img_info(img.c_str()));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.find("0x00000816"), std::string::npos);
  EXPECT_NE(r.out.find("tool: \nversion = 45.7.4.80\nbld2: "), std::string::npos);
  EXPECT_NE(r.out.find("ai: \nversion = 45.7.6.80\n"), std::string::npos);
}

// A name that fills all 52 bytes without NUL is shown as its 52 bytes and
// nothing of the following field.
TEST_F(ImageTest, NameWithoutNulStaysInItsField) {
  image_fixture f = sample_image();
  memset(f.hdr.slots[UPFW_KER].name, 'K', UPFW_SLOT_NAME_SIZE);
  f.hdr.slots[UPFW_KER].crc32 = 0x41414141;  // 'AAAA' right after the name, and wrong
  write_image(img, f);
  const std::string name(UPFW_SLOT_NAME_SIZE, 'K');
  captured r = CAPTURE(list_img_info(img.c_str()));
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\n" + name + ": \noffset  = 0x00000816\n"), std::string::npos);
  r = CAPTURE(check_img_crc(img.c_str()));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, "check_img_crc " + name + " failed\n");
}

#if UPFW_TEST_HAVE_SIM
// Extraction on a simulated camera: /dev/shm/update lands in the sim root
// and chmod runs through the sim root's bin/.
class ExtractTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    root = dir + "/cam";
    fs::create_directories(root + "/dev/shm");
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/sim");
    for (const char *prog : {"chmod", "sh"}) {
      std::string host = fs::exists(std::string("/bin/") + prog) ? std::string("/bin/") + prog
                                                                 : std::string("/usr/bin/") + prog;
      fs::create_symlink(host, root + "/bin/" + prog);
    }
    setenv("UPFW_SIM_ROOT", root.c_str(), 1);
    ASSERT_EQ(plat_init(), 0);
    ASSERT_EQ(plat_sim_active(), 1);
    plat_set_literal_path(img.c_str());
    out = root + "/dev/shm/update";
    memset(msg, 'x', sizeof msg);
    msg[sizeof msg - 1] = '\0';
  }
  std::string root;
  std::string out;
  char msg[UPFW_MSG_SIZE];
};

// The command becomes a new file, executable by everyone and writable by
// its owner only, whatever the file-creation mask; whatever stood at the
// path (an older command, a symbolic link) is replaced, never written
// through, and no shell runs.
TEST_F(ExtractTest, CommandPayloadBecomesNewExecutableFile) {
  image_fixture f = sample_image();
  write_image(img, f);
  const std::string victim = dir + "/victim";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "symbolic link at the path" : "older, longer command at the path");
    unlink(out.c_str());
    write_file(victim, "keep me");
    if (link) ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    else write_file(out, std::string(5000, 'O'));
    for (mode_t mask : {0000, 0077}) {
      mode_t old = umask(mask);
      captured r = CAPTURE(analysis_img(img.c_str(), msg));
      umask(old);
      EXPECT_EQ(r.rc, 0) << r.err;
      EXPECT_EQ(r.out, "==============name " + img + "=\nCreate file: /dev/shm/update \n");
      EXPECT_EQ(read_file(out), "#!/bin/sh\necho update\n");
      struct stat st;
      ASSERT_EQ(lstat(out.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::exists(out + ".new"));
    EXPECT_EQ(msg[0], 'x');  // untouched on success
  }
  EXPECT_EQ(read_file(root + "/sim/trace.log").find("shell"), std::string::npos);
}

// A command cut short by the end of the image, or whose bytes do not match
// its CRC-32, is no command to run: the extraction fails with the reason on
// standard error and the result log's text in the message, and no file is
// left at the path (an older one is removed).
TEST_F(ExtractTest, DamagedCommandIsNotExtracted) {
  struct {
    const char *what;
    uint32_t offset;
    uint32_t size;
    bool flip;
    const char *reason;
  } cases[] = {
      {"runs on past the end of the file", 0x800, 0x10000, false, "payload cut short by the end of the image"},
      {"starts beyond the end", 0x100000, 0x800, false, "payload cut short by the end of the image"},
      {"offset + size past 4 GiB", 0xFFFFF800u, 0x1000, false, "payload cut short by the end of the image"},
      {"one byte changed", 0, 0, true, "payload does not match its CRC-32"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    image_fixture f = sample_image();
    if (c.size != 0) {
      f.hdr.slots[UPFW_CMD].offset = c.offset;
      f.hdr.slots[UPFW_CMD].size = c.size;
    }
    if (c.flip) f.body[3] ^= 0x01;
    write_image(img, f);
    write_file(out, "older command");
    captured r = CAPTURE(analysis_img(img.c_str(), msg));
    EXPECT_EQ(r.rc, -1);
    EXPECT_STREQ(msg, "write /dev/shm/update faild\n");
    EXPECT_EQ(r.err, std::string(c.reason) + "\nwrite /dev/shm/update faild\n: Success\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".new"));
  }
}

// Only a slot named exactly "cmd" that carries a payload is extracted.
TEST_F(ExtractTest, OnlyTheCommandSlotIsExtracted) {
  struct {
    const char *what;
    void (*edit)(upfw_header *);
  } cases[] = {
      {"no payload", [](upfw_header *h) { h->slots[UPFW_CMD].size = 0; }},
      {"longer name", [](upfw_header *h) { snprintf(h->slots[UPFW_CMD].name, UPFW_SLOT_NAME_SIZE, "cmdx"); }},
      {"52 bytes without NUL",
       [](upfw_header *h) { memcpy(h->slots[UPFW_CMD].name, std::string(UPFW_SLOT_NAME_SIZE, 'c').data(), 52); }},
  };
  for (const auto &c : cases) {
    image_fixture f = sample_image();
    c.edit(&f.hdr);
    write_image(img, f);
    captured r = CAPTURE(analysis_img(img.c_str(), msg));
    EXPECT_EQ(r.rc, 0) << c.what;
    EXPECT_EQ(r.out, "==============name " + img + "=\n") << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
}

// Failures leave their text in the caller's buffer and report it.
TEST_F(ExtractTest, FailuresFillTheMessageBuffer) {
  captured r = CAPTURE(analysis_img(img.c_str(), msg));  // no image file
  EXPECT_EQ(r.rc, -1);
  EXPECT_STREQ(msg, "analysis_img===open output imager\n\n");
  EXPECT_EQ(r.err, "analysis_img===open output imager\n\n: No such file or directory\n");

  write_file(img, std::string(2047, '\0'));
  r = CAPTURE(analysis_img(img.c_str(), msg));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(std::string(msg), "Bad size:2047 \"" + img + "\" is no valid image\n");

  r = CAPTURE(analysis_img(nullptr, msg));
  EXPECT_EQ(r.rc, -1);
  EXPECT_STREQ(msg, "analysis_img===Please input datafile\n\n");

  // The output cannot be created, or put in place over a directory: the
  // copy's report names the cause, then the result log's text is reported
  // with it; nothing is left beside the path.
  write_image(img, sample_image());
  struct {
    const char *what;
    bool directory;  // a directory at the path; otherwise no /dev/shm
    const char *err;
  } outputs[] = {
      {"no /dev/shm", false,
       "open output imager: No such file or directory\nwrite /dev/shm/update faild\n: No such file or directory\n"},
      {"a directory at the path", true,
       "open output imager: Is a directory\nwrite /dev/shm/update faild\n: Is a directory\n"},
  };
  for (const auto &o : outputs) {
    SCOPED_TRACE(o.what);
    fs::remove_all(root + "/dev/shm");
    if (o.directory) fs::create_directories(out);
    r = CAPTURE(analysis_img(img.c_str(), msg));
    EXPECT_EQ(r.rc, -1);
    EXPECT_STREQ(msg, "write /dev/shm/update faild\n");
    EXPECT_EQ(r.err, o.err);
    EXPECT_EQ(fs::is_directory(out), o.directory);
    EXPECT_FALSE(fs::exists(out + ".new"));
  }
  fs::remove_all(root + "/dev/shm");

  // A long image path is cut to the buffer, never past it.
  std::string long_img = dir + "/" + std::string(200, 'l');
  fs::create_directories(long_img);
  long_img += "/" + std::string(100, 'l');
  write_file(long_img, std::string(10, '\0'));
  plat_set_literal_path(long_img.c_str());
  r = CAPTURE(analysis_img(long_img.c_str(), msg));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(strlen(msg), UPFW_MSG_SIZE - 1);
  EXPECT_EQ(std::string(msg, 13), "Bad size:10 \"");
}

// Camera scripts log the tool's standard error to a file opened for writing
// only. A failed extraction of the command must name the real cause, whatever the C library's perror does to the error
// number on such a stream. Runs in a child whose standard error is reopened
// write-only.
TEST_F(ExtractTest, ReportsOnWriteOnlyStderrKeepTheCause) {
  write_image(img, sample_image());
  fs::remove_all(root + "/dev/shm");
  const std::string err =
      stderr_of_child(dir + "/stderr.txt", [&] { return analysis_img(img.c_str(), msg) == -1 ? 0 : 1; });
  EXPECT_EQ(err,
            "open output imager: No such file or directory\nwrite /dev/shm/update faild\n: No such file or directory\n");
}
#endif

}  // namespace
