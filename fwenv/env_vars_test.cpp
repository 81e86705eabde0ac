// Variable access: name matching, the image builder, lookups, printing and
// sets on a loaded store, and the cases where a set must change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crc32.h"
#include "fwenv/fwenv_test_support.h"
#include "fwenv/fwenv.h"

using namespace envtest;

TEST(EnvMatch, Table) {
  struct row {
    const char *name, *entry, *value;  // value nullptr: no match
  } rows[] = {
      {"bootargs", "bootargs=mem=256M", "mem=256M"},
      {"bootargs", "bootargs=", ""},
      {"bootarg", "bootargs=x", nullptr},    // shorter name
      {"bootargs", "bootarg=x", nullptr},    // shorter entry
      {"bootargs", "bootargs2=x", nullptr},  // longer variable
      {"bootargs", "bootargs", nullptr},     // entry without "="
      {"", "=empty", "empty"},               // the empty name
      {"", "a=b", nullptr},
      {"a=zzz", "a=b", "b"},  // a name holding "=" compares up to it
      {"a=b", "a=c", "c"},
      {"x", "", nullptr},
  };
  for (const row &r : rows) {
    const char *v = env_match(r.name, r.entry);
    if (r.value == nullptr) {
      EXPECT_EQ(v, nullptr) << r.name << " vs " << r.entry;
    } else {
      ASSERT_NE(v, nullptr) << r.name << " vs " << r.entry;
      EXPECT_STREQ(v, r.value);
      EXPECT_EQ(v[-1], '=');  // a view into the entry itself
    }
  }
}

TEST(EnvImage, LayoutFlagsAndCrc) {
  std::vector<uint8_t> image(64, 0xAA);
  const char *entries[] = {"a=1", "bb=22"};
  ASSERT_EQ(env_build_image(image.data(), image.size(), 0x7E, entries, 2), 0);
  const uint8_t *data = image.data() + ENV_DATA_OFFSET;
  const size_t data_size = image.size() - ENV_DATA_OFFSET;
  EXPECT_EQ(0, memcmp(data, "a=1\0bb=22\0\0", 11));
  for (size_t i = 11; i < data_size; i++) ASSERT_EQ(data[i], 0) << i;  // zero fill
  EXPECT_EQ(image[ENV_FLAGS_OFFSET], 0x7E);
  const uint32_t crc = crc32(0, data, data_size);
  EXPECT_EQ(image[0] | image[1] << 8 | image[2] << 16 | (uint32_t)image[3] << 24, crc);  // little endian
}

TEST(EnvImage, ExactFitAndOverflow) {
  // 10 data bytes hold "abcdefgh" + NUL + the closing NUL, not one more.
  std::vector<uint8_t> image(ENV_DATA_OFFSET + 10);
  const char *fits[] = {"abcd=fgh"};
  const char *over[] = {"abcd=fghi"};
  EXPECT_EQ(env_build_image(image.data(), image.size(), 0, fits, 1), 0);
  EXPECT_EQ(env_build_image(image.data(), image.size(), 0, over, 1), -1);
  EXPECT_EQ(env_build_image(image.data(), ENV_DATA_OFFSET, 0, nullptr, 0), -1);
}

TEST(EnvDefault, ThreeEntriesThenTwoNuls) {
  EXPECT_EQ(strlen(default_environment), 149u);
  EXPECT_STREQ(default_environment,
               "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
               "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm");
  EXPECT_STREQ(default_environment + 150, "bootdelay=5");
  EXPECT_STREQ(default_environment + 162, "baudrate=115200");
  EXPECT_EQ(default_environment[178], '\0');
  EXPECT_EQ(default_environment[179], '\0');
}

#if UPFW_TEST_HAVE_SIM

// A store loaded from a sim camera whose copy 0 is current (flags 7 vs 6).
class EnvVars : public ::testing::Test {
 protected:
  std::string root;
  void SetUp() override {
    root = make_root();
    put_copy(root, 1, 7, {"bootdelay=1", "bootargs=mem=256M", "ipaddr=10.0.0.2"});
    put_copy(root, 2, 6, {"bootdelay=1", "bootargs=mem=256M", "ipaddr=10.0.0.2"});
    ASSERT_EQ(load(root), 0);
    ASSERT_EQ(env_store.current_copy, 0);
  }
  void TearDown() override {
    hs_env_close();
    remove_root(root);
  }
  // Entries of the data area in stored order.
  static std::vector<std::string> entries() {
    std::vector<std::string> out;
    const char *p = env_store.data;
    while (*p) {
      out.push_back(p);
      p += strlen(p) + 1;
    }
    return out;
  }
  // A fresh load from flash, then the entries.
  std::vector<std::string> entries_on_flash() {
    hs_env_close();
    EXPECT_EQ(load(root), 0);
    return entries();
  }
};

TEST_F(EnvVars, SetMovesToEndAndReachesFlash) {
  ASSERT_EQ(hs_setenv("bootdelay", "3"), 0);
  const std::vector<std::string> want = {"bootargs=mem=256M", "ipaddr=10.0.0.2", "bootdelay=3"};
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(entries_on_flash(), want);
}

TEST_F(EnvVars, LookupsEmptyValueAndEmptyName) {
  EXPECT_STREQ(hs_getenv("bootargs"), "mem=256M");
  EXPECT_EQ(hs_getenv("bootarg"), nullptr);
  EXPECT_EQ(hs_getenv("bootargs2"), nullptr);
  ASSERT_EQ(hs_setenv("serverip", ""), 0);
  ASSERT_NE(hs_getenv("serverip"), nullptr);
  EXPECT_STREQ(hs_getenv("serverip"), "");
  ASSERT_EQ(hs_setenv("", "first"), 0);
  ASSERT_EQ(hs_setenv("", "second"), 0);
  EXPECT_STREQ(hs_getenv(""), "second");
  const std::vector<std::string> want = {"bootdelay=1", "bootargs=mem=256M", "ipaddr=10.0.0.2", "serverip=",
                                         "=second"};
  EXPECT_EQ(entries_on_flash(), want);
}

TEST_F(EnvVars, PrintInStoredOrder) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(hs_printenv(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "bootdelay=1\nbootargs=mem=256M\nipaddr=10.0.0.2\n");
  memset(env_store.data, 0, 16);  // empty environment
  testing::internal::CaptureStdout();
  EXPECT_EQ(hs_printenv(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Fills the data area so that the next set of `name` needs exactly `spare`
// bytes more than what is left (spare 0: an exact fit).
static void fill_leaving(const char *name, size_t value_len, long spare) {
  const size_t size = env_data_size();
  char *data = env_store.data;
  size_t end = 0;
  while (data[end]) end += strlen(data + end) + 1;
  const size_t need = strlen(name) + value_len + 3;
  // One filler entry "f=xxx" with its NUL takes the rest but `need` - spare.
  const size_t filler = size - end - need + spare;  // bytes incl. its NUL
  memcpy(data + end, "f=", 2);
  memset(data + end + 2, 'x', filler - 3);
  data[end + filler - 1] = '\0';
  data[end + filler] = '\0';
}

TEST_F(EnvVars, ExactFitAndOneByteOver) {
  const size_t size = env_data_size();
  const std::string fresh(env_store.data, size);
  fill_leaving("big", 10, 0);
  ASSERT_EQ(hs_setenv("big", "0123456789"), 0);
  EXPECT_EQ(env_store.data[size - 1], '\0');
  EXPECT_EQ(env_store.data[size - 2], '\0');
  EXPECT_EQ(env_store.data[size - 3], '9');
  EXPECT_EQ(entries_on_flash().back(), "big=0123456789");

  memcpy(env_store.data, fresh.data(), size);
  fill_leaving("big2", 10, 1);
  std::string before(env_store.image, env_store.image + kImageSize);
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_setenv("big2", "0123456789"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: environment overflow, \"big2\" deleted\n");
  EXPECT_TRUE(same_bytes(std::string(env_store.image, env_store.image + kImageSize), before));
}

// Overflow while replacing a variable keeps the old entry in memory and on
// flash; a later set of another variable writes it out unchanged.
TEST_F(EnvVars, OverflowOnReplaceChangesNothing) {
  clear_trace(root);
  const std::string huge(env_data_size(), 'v');
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_setenv("bootargs", huge.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: environment overflow, \"bootargs\" deleted\n");
  EXPECT_STREQ(hs_getenv("bootargs"), "mem=256M");
  EXPECT_TRUE(trace_lines(root, "erase ").empty());
  EXPECT_TRUE(trace_lines(root, "write ").empty());
  ASSERT_EQ(hs_setenv("ipaddr", "10.0.0.9"), 0);
  const std::vector<std::string> want = {"bootdelay=1", "bootargs=mem=256M", "ipaddr=10.0.0.9"};
  EXPECT_EQ(entries_on_flash(), want);
}

TEST_F(EnvVars, FailedWriteBackStillVisible) {
  arm_faults(root, "erase /dev/mtd1 *\nerase /dev/mtd2 *\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_setenv("bootdelay", "9"), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The other copy fails first; the copy in use is then not touched.
  EXPECT_NE(err.find("MTD erase error on /dev/mtd2: "), std::string::npos) << err;
  EXPECT_EQ(err.find("/dev/mtd1: "), std::string::npos) << err;
  EXPECT_NE(err.find("Error: can't write fw_env to flash\n"), std::string::npos) << err;
  EXPECT_STREQ(hs_getenv("bootdelay"), "9");
}

// An entry without its NUL at the end of the data area: what lies before it
// is readable, anything else fails with the message and changes nothing.
TEST_F(EnvVars, UnterminatedLastEntry) {
  const size_t size = env_data_size();
  char *data = env_store.data;
  size_t end = 0;
  while (data[end]) end += strlen(data + end) + 1;
  memset(data + end, 'z', size - end);  // "zzz..." up to the last byte
  const std::string before(env_store.image, env_store.image + kImageSize);
  clear_trace(root);

  EXPECT_STREQ(hs_getenv("bootargs"), "mem=256M");
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_getenv("serverip"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "## Error: environment not terminated\n");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_printenv(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "## Error: environment not terminated\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "bootdelay=1\nbootargs=mem=256M\nipaddr=10.0.0.2\n");

  // Stored before the unterminated entry or not: the set is refused whole.
  for (const char *name : {"bootargs", "serverip"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(hs_setenv(name, "x"), -1) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "## Error: environment not terminated\n");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_setenv2("bootargs", "x", "bootcmd", "y"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "## Error: environment not terminated\n");
  EXPECT_TRUE(same_bytes(std::string(env_store.image, env_store.image + kImageSize), before));
  EXPECT_TRUE(trace_lines(root, "erase ").empty());
}

TEST_F(EnvVars, SetTwoInOneWriteBack) {
  clear_trace(root);
  ASSERT_EQ(hs_setenv2("bootargs", "mem=512M", "bootdelay", "0"), 0);
  EXPECT_EQ(trace_traffic(root, "erase", "/dev/mtd1").ops, 1u);
  EXPECT_EQ(trace_traffic(root, "erase", "/dev/mtd2").ops, 1u);
  EXPECT_EQ(trace_traffic(root, "write", "/dev/mtd1").ops, 1u);
  EXPECT_EQ(trace_traffic(root, "write", "/dev/mtd2").ops, 1u);
  const std::vector<std::string> want = {"ipaddr=10.0.0.2", "bootargs=mem=512M", "bootdelay=0"};
  EXPECT_EQ(entries_on_flash(), want);
}

// hs_setenv2 ends like two hs_setenv calls in a row, also when the names
// meet; when either does not fit nothing changes.
TEST_F(EnvVars, SetTwoOrderAndAllOrNothing) {
  ASSERT_EQ(hs_setenv2("bootdelay", "a", "bootdelay", "b"), 0);
  ASSERT_EQ(hs_setenv2("new", "1", "bootargs", "m"), 0);
  const std::vector<std::string> want = {"ipaddr=10.0.0.2", "bootdelay=b", "new=1", "bootargs=m"};
  EXPECT_EQ(entries_on_flash(), want);

  const std::string huge(env_data_size(), 'v');
  const std::string before(env_store.image, env_store.image + kImageSize);
  clear_trace(root);
  struct row {
    const char *n1, *v1, *n2, *v2;
  } rows[] = {{"bootargs", "ok", "bootcmd", huge.c_str()}, {"bootargs", huge.c_str(), "bootcmd", "ok"}};
  for (const row &r : rows) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(hs_setenv2(r.n1, r.v1, r.n2, r.v2), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: environment overflow"), std::string::npos);
    EXPECT_TRUE(same_bytes(std::string(env_store.image, env_store.image + kImageSize), before));
  }
  EXPECT_TRUE(trace_lines(root, "erase ").empty());
}

// hs_setenv_many: five variables (the armed bank switch) in one write-back,
// in order, repeated names ending like consecutive sets; one that does not
// fit (first, middle or last) or a bad call changes nothing.
TEST_F(EnvVars, SetManyInOneWriteBackAllOrNothing) {
  const char *const names[] = {"bootargs", "bootcmd", "altbootcmd", "bootdelay", "bootdelay"};
  const char *const values[] = {"a2", "c2", "alt", "7", "8"};
  clear_trace(root);
  ASSERT_EQ(hs_setenv_many(names, values, 5), 0);
  EXPECT_EQ(trace_traffic(root, "write", "/dev/mtd1").ops, 1u);
  EXPECT_EQ(trace_traffic(root, "write", "/dev/mtd2").ops, 1u);
  const std::vector<std::string> want = {"ipaddr=10.0.0.2", "bootargs=a2", "bootcmd=c2", "altbootcmd=alt",
                                         "bootdelay=8"};
  EXPECT_EQ(entries_on_flash(), want);

  const std::string huge(env_data_size(), 'v');
  const std::string before(env_store.image, env_store.image + kImageSize);
  clear_trace(root);
  for (int at = 0; at < 3; at++) {
    const char *v[] = {"x", "y", "z"};
    v[at] = huge.c_str();
    const char *const n3[] = {"p", "q", "r"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(hs_setenv_many(n3, v, 3), -1) << at;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: environment overflow"), std::string::npos);
    EXPECT_TRUE(same_bytes(std::string(env_store.image, env_store.image + kImageSize), before)) << at;
  }
  const char *const with_null[] = {"a", nullptr};
  EXPECT_EQ(hs_setenv_many(names, values, 0), -1);
  EXPECT_EQ(hs_setenv_many(with_null, values, 2), -1);
  EXPECT_TRUE(trace_lines(root, "erase ").empty());
}

// After a failed load nothing can be looked up, printed or written.
TEST(EnvFailedLoad, NothingReadNothingWritten) {
  std::string root = make_root();
  put_copy(root, 1, 1, {"bootargs=x"});
  put_copy(root, 2, 1, {"bootargs=x"});
  set_bad_blocks(root, 1, "0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(load(root), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too few good blocks within range\n");
  EXPECT_EQ(env_store.image, nullptr);  // buffers released
  EXPECT_EQ(env_store.loaded, 0);
  const std::string mtd2 = flash(root, 2);
  clear_trace(root);

  EXPECT_EQ(hs_getenv("bootargs"), nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_printenv(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  for (int two = 0; two < 2; two++) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(two ? hs_setenv2("a", "1", "b", "2") : hs_setenv("bootargs", "y"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(read_file(root + "/sim/trace.log"), "");  // not even an open
  EXPECT_TRUE(same_bytes(flash(root, 2), mtd2));
  remove_root(root);
}

#endif  // UPFW_TEST_HAVE_SIM
