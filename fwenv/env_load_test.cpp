// Loading: which copy is chosen, the default environment, and the device
// conditions that make the load fail.
#include <gtest/gtest.h>

#include <string>

#include "fwenv/fwenv_test_support.h"
#include "fwenv/fwenv.h"

using namespace envtest;

#if UPFW_TEST_HAVE_SIM

struct choice_row {
  uint8_t flag0, flag1;
  int copy;
};

// Both copies intact, each naming itself: the chosen one is what lookups see.
static void check_choice(const mtd_spec &spec, const choice_row &r) {
  const std::string root = make_root(spec, spec);
  put_copy(root, 1, r.flag0, {"who=copy0"});
  put_copy(root, 2, r.flag1, {"who=copy1"});
  testing::internal::CaptureStderr();
  ASSERT_EQ(load(root), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(env_store.current_copy, r.copy) << "flags " << +r.flag0 << "/" << +r.flag1;
  EXPECT_STREQ(hs_getenv("who"), r.copy ? "copy1" : "copy0");
  hs_env_close();
  remove_root(root);
}

TEST(EnvLoad, IncrementalChoice) {
  const choice_row rows[] = {
      {255, 0, 1}, {0, 255, 0},            // wrapped counter is newer
      {7, 8, 1},   {8, 7, 0},   {8, 8, 0},  // higher counter, tie to copy 0
      {0, 1, 1},   {254, 255, 1}, {1, 255, 1},
  };
  for (const choice_row &r : rows) check_choice(kNand, r);
  EXPECT_EQ(env_store.scheme, ENV_SCHEME_NONE);  // closed
}

TEST(EnvLoad, BooleanChoice) {
  const choice_row rows[] = {
      {1, 0, 0},    {0, 1, 1},              // active beats obsolete
      {5, 5, 0},    {0xFF, 0xFF, 0},        // equal flags
      {0xFF, 0, 0}, {0xFF, 7, 0},           // an erased flags byte
      {0, 0xFF, 1}, {7, 0xFF, 1},
      {5, 6, 0},    {1, 2, 0},              // anything else
  };
  for (const choice_row &r : rows) check_choice(kNor, r);
}

// One damaged copy is passed over silently; two give the default
// environment with a warning and nothing written.
TEST(EnvLoad, CrcDamage) {
  struct row {
    bool bad0, bad1;
    const char *who;  // nullptr: default environment
  } rows[] = {{false, true, "copy0"}, {true, false, "copy1"}, {true, true, nullptr}};
  for (const row &r : rows) {
    const std::string root = make_root();
    put_copy(root, 1, 1, {"who=copy0"}, r.bad0);
    put_copy(root, 2, 9, {"who=copy1"}, r.bad1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(root), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    if (r.who != nullptr) {
      EXPECT_EQ(err, "");
      EXPECT_STREQ(hs_getenv("who"), r.who);
    } else {
      EXPECT_EQ(err, "Warning: Bad CRC, using default environment\n");
      EXPECT_EQ(env_store.current_copy, 0);
      EXPECT_EQ(hs_getenv("who"), nullptr);
      EXPECT_STREQ(hs_getenv("bootdelay"), "5");
      EXPECT_STREQ(hs_getenv("baudrate"), "115200");
      EXPECT_EQ(strncmp(hs_getenv("bootcmd"), "bootp; setenv bootargs root=/dev/nfs", 36), 0);
      testing::internal::CaptureStdout();
      EXPECT_EQ(hs_printenv(), 0);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
      EXPECT_TRUE(trace_lines(root, "erase ").empty());
      EXPECT_TRUE(trace_lines(root, "write ").empty());
    }
    hs_env_close();
    remove_root(root);
  }
}

// What the store tells its callers about the copy it stands on: the chosen
// copy's device and flags byte, the flag scheme, and whether the built-in
// default stands in for two damaged copies.
TEST(EnvLoad, CopyInfoAndDefault) {
  struct row {
    const mtd_spec *spec;
    uint8_t flag0, flag1;
    bool bad0, bad1;
    int copy;
    const char *path;
    uint8_t flags;
    env_flag_scheme scheme;
    int defaulted;
  } rows[] = {
      {&kNand, 7, 8, false, false, 1, "/dev/mtd2", 8, ENV_SCHEME_INCREMENTAL, 0},
      {&kNand, 9, 8, false, true, 0, "/dev/mtd1", 9, ENV_SCHEME_INCREMENTAL, 0},
      {&kNor, 1, 0, false, false, 0, "/dev/mtd1", 1, ENV_SCHEME_BOOLEAN, 0},
      {&kNor, 1, 0, true, false, 1, "/dev/mtd2", 0, ENV_SCHEME_BOOLEAN, 0},
      // Both damaged: copy 0's image with the default data, its flags byte as read.
      {&kNand, 3, 4, true, true, 0, "/dev/mtd1", 3, ENV_SCHEME_INCREMENTAL, 1},
      {&kNor, 1, 0, true, true, 0, "/dev/mtd1", 1, ENV_SCHEME_BOOLEAN, 1},
  };
  for (const row &r : rows) {
    const std::string what = std::string(r.spec->type) + " flags " + std::to_string(r.flag0) + "/" +
                             std::to_string(r.flag1) + (r.bad0 ? " bad0" : "") + (r.bad1 ? " bad1" : "");
    const std::string root = make_root(*r.spec, *r.spec);
    put_copy(root, 1, r.flag0, {"who=copy0"}, r.bad0);
    put_copy(root, 2, r.flag1, {"who=copy1"}, r.bad1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(root), 0) << what;
    testing::internal::GetCapturedStderr();
    env_copy_info info{};
    ASSERT_EQ(hs_env_copy_info(&info), 0) << what;
    EXPECT_EQ(info.copy, r.copy) << what;
    EXPECT_STREQ(info.path, r.path) << what;
    EXPECT_EQ(info.flags, r.flags) << what;
    EXPECT_EQ(info.scheme, r.scheme) << what;
    EXPECT_EQ(hs_env_defaulted(), r.defaulted) << what;
    hs_env_close();
    remove_root(root);
  }
  // Nothing loaded: both refuse, and the caller's record stays as it was.
  env_copy_info untouched = {7, "x", 0x5A, ENV_SCHEME_BOOLEAN};
  EXPECT_EQ(hs_env_copy_info(&untouched), -1);
  EXPECT_EQ(untouched.copy, 7);
  EXPECT_EQ(untouched.flags, 0x5A);
  EXPECT_EQ(hs_env_defaulted(), -1);
}

// Device conditions that make the load fail, each with its message.
TEST(EnvLoad, Refusals) {
  mtd_spec nand_8 = kNand;
  nand_8.type = "mlc-nand";
  mtd_spec bad0 = kNand;
  bad0.bad = "0";
  mtd_spec bad0_short = bad0;  // the device ends with the bad block's range
  bad0_short.size = kBlock;
  struct row {
    const char *what;
    mtd_spec mtd1, mtd2;
    bool drop_mtd2;
    const char *message;  // expected standard error (prefix when ends with ": ")
    const char *reads;    // trace prefix that must appear (nullptr: no reads)
  } rows[] = {
      {"mtd2 missing", kNand, kNand, true, "Cannot access MTD device /dev/mtd2: No such file or directory\n",
       nullptr},
      {"NOR beside NAND", kNand, kNor, false, "Incompatible flash types!\n", "read /dev/mtd2 "},
      {"MTD type 8", nand_8, kNand, false, "Unsupported flash type 8\n", nullptr},
      {"first block bad", bad0, kNand, false, "Too few good blocks within range\n", nullptr},
      {"first block bad, device ends", bad0_short, kNand, false, "Cannot read bad block mark: ", nullptr},
  };
  for (const row &r : rows) {
    const std::string root = make_root(r.mtd1, r.mtd2);
    put_copy(root, 1, 1, {"a=1"});
    if (r.drop_mtd2) {
      unlink((root + "/dev/mtd2").c_str());
    } else {
      put_copy(root, 2, 2, {"a=2"});
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(root), -1) << r.what;
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string want = r.message;
    if (want.back() == ' ') {
      EXPECT_EQ(err.compare(0, want.size(), want), 0) << r.what << ": " << err;
    } else {
      EXPECT_EQ(err, want) << r.what;
    }
    if (r.reads != nullptr) {
      EXPECT_FALSE(trace_lines(root, r.reads).empty()) << r.what;
    } else {
      EXPECT_TRUE(trace_lines(root, "read ").empty()) << r.what;
    }
    EXPECT_EQ(hs_getenv("a"), nullptr) << r.what;
    EXPECT_EQ(env_store.image, nullptr) << r.what;
    remove_root(root);
  }
}

// A failing device operation ends the load with its own message: the
// device path where the message names one, the system's error text, and
// copy 1 left unread when copy 0 fails.
TEST(EnvLoad, DeviceFaults) {
  struct row {
    const char *fault;    // line of sim/faults
    const char *message;  // all of standard error
    bool mtd2_read;       // a read of copy 1 was attempted
  } rows[] = {
      {"open /dev/mtd1 1", "Can't open /dev/mtd1: Input/output error\n", false},
      {"open /dev/mtd2 1", "Can't open /dev/mtd2: Input/output error\n", false},
      {"getinfo /dev/mtd1 1", "Cannot get MTD information: Input/output error\n", false},
      {"badblock /dev/mtd2 1", "Cannot read bad block mark: Input/output error\n", false},
      {"read /dev/mtd1 1", "Read error on /dev/mtd1: Input/output error\n", false},
      {"read /dev/mtd2 1", "Read error on /dev/mtd2: Input/output error\n", true},
      {"close /dev/mtd1 1", "I/O error on /dev/mtd1: Input/output error\n", false},
      {"close /dev/mtd2 1", "I/O error on /dev/mtd2: Input/output error\n", true},
  };
  for (const row &r : rows) {
    const std::string root = make_root();
    put_copy(root, 1, 1, {"a=1"});
    put_copy(root, 2, 2, {"a=2"});
    write_text(root + "/sim/faults", std::string(r.fault) + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(root), -1) << r.fault;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message) << r.fault;
    EXPECT_EQ(!trace_lines(root, "read /dev/mtd2 0x").empty(), r.mtd2_read) << r.fault;
    if (strstr(r.fault, "mtd1") != nullptr) {
      EXPECT_TRUE(trace_lines(root, "open /dev/mtd2").empty()) << r.fault;
    }
    EXPECT_EQ(env_store.image, nullptr) << r.fault;
    EXPECT_EQ(hs_getenv("a"), nullptr) << r.fault;
    remove_root(root);
  }
}

TEST(EnvLoad, OneReadPerCopyAndFlashUntouched) {
  const std::string root = make_root();
  put_copy(root, 1, 3, {"a=1"});
  put_copy(root, 2, 4, {"a=2"});
  const std::string mtd1 = flash(root, 1), mtd2 = flash(root, 2);
  ASSERT_EQ(load(root), 0);
  for (const char *dev : {"/dev/mtd1", "/dev/mtd2"}) {
    const traffic t = trace_traffic(root, "read", dev);
    EXPECT_EQ(t.ops, 1u) << dev;
    EXPECT_EQ(t.bytes, kImageSize) << dev;
  }
  EXPECT_TRUE(same_bytes(flash(root, 1), mtd1));
  EXPECT_TRUE(same_bytes(flash(root, 2), mtd2));
  hs_env_close();
  remove_root(root);
}

// Copies with arbitrary content but a valid CRC: the load takes them and no
// access reads outside the data area (run under the sanitizers as well).
TEST(EnvLoad, HostileContentWithValidCrc) {
  const size_t data_size = kImageSize - ENV_DATA_OFFSET;
  std::string noise(data_size, '\0');
  uint32_t x = 12345;
  for (char &c : noise) {
    x = x * 1103515245u + 12345u;
    c = (char)(x >> 16);
  }
  enum { ANY = 2 };  // result not fixed (random bytes)
  struct row {
    const char *what;
    std::string area;
    const char *a;  // hs_getenv("a"), nullptr: not found
    int print, set;  // results of hs_printenv and hs_setenv("a", "1")
  } rows[] = {
      {"no NUL at all", std::string(data_size, 'n'), nullptr, -1, -1},
      {"one huge entry without =", std::string(data_size - 2, 'h') + std::string(2, '\0'), nullptr, 0, -1},
      {"names with and without =", std::string("a==b\0=c\0noeq\0==\0\0", 18), "=b", 0, 0},
      {"random bytes", noise, nullptr, ANY, ANY},
  };
  for (const row &r : rows) {
    const std::string root = make_root();
    std::vector<uint8_t> image(kImageSize);
    memcpy(image.data() + ENV_DATA_OFFSET, r.area.data(), r.area.size());  // rest stays 0
    put_raw_copy(root, 1, image, true);
    put_raw_copy(root, 2, image, true);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(load(root), 0) << r.what;
    const char *a_view = hs_getenv("a");
    const std::string a = a_view ? a_view : "(null)";
    hs_getenv("");
    hs_getenv("zz");
    const int print = hs_printenv();
    const int set = hs_setenv("a", "1");
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    if (r.print != ANY) {
      EXPECT_EQ(print, r.print) << r.what;
      EXPECT_EQ(set, r.set) << r.what;
      EXPECT_EQ(a, r.a ? r.a : "(null)") << r.what;
    }
    hs_env_close();
    remove_root(root);
  }
}

#endif  // UPFW_TEST_HAVE_SIM
