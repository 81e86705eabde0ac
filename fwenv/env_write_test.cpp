// Write-back: what reaches each copy on flash, in which order, with which
// flags byte, and what survives device faults and power cuts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwenv/fwenv_test_support.h"
#include "fwenv/fwenv.h"

using namespace envtest;

#if UPFW_TEST_HAVE_SIM

namespace {

class EnvWrite : public ::testing::Test {
 protected:
  std::string root;
  void TearDown() override {
    hs_env_close();
    remove_root(root);
  }
  // Two intact copies holding `who` and `keep`; loads the store.
  void start(uint8_t flag0, uint8_t flag1, const mtd_spec &spec = kNand) {
    root = make_root(spec, spec);
    put_copy(root, 1, flag0, {"who=old", "keep=yes"});
    put_copy(root, 2, flag1, {"who=old", "keep=yes"});
    ASSERT_EQ(load(root), 0);
    clear_trace(root);
  }
  uint8_t flash_flags(int n) { return (uint8_t)flash(root, n)[ENV_FLAGS_OFFSET]; }
  // Bytes i*mul+add: a content that no erase or image write leaves behind.
  static std::string pattern(size_t size, unsigned mul, unsigned add) {
    std::string p(size, '\0');
    for (size_t i = 0; i < size; i++) p[i] = (char)(i * mul + add);
    return p;
  }
  // Puts `tail` on copy n's device right after its environment image.
  void put_after_image(int n, const std::string &tail) {
    FILE *f = fopen((root + "/dev/mtd" + std::to_string(n)).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, kImageSize, SEEK_SET);
    EXPECT_EQ(fwrite(tail.data(), 1, tail.size(), f), tail.size());
    fclose(f);
  }
  // Loads again from flash: 0 and the chosen copy's `who`.
  std::string reload_who() {
    hs_env_close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(root), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const char *who = hs_getenv("who");
    return who ? who : "(none)";
  }
};

// One read, one erase and one write of the whole 512 KiB block per copy,
// the other copy first; the half of the block after the image unchanged.
TEST_F(EnvWrite, OneBlockRewritePerCopyOtherFirst) {
  root = make_root();
  const std::string tail = pattern(kBlock - kImageSize, 7, 3);
  for (int n = 1; n <= 2; n++) {
    put_copy(root, n, n == 1 ? 7 : 6, {"who=old"});
    put_after_image(n, tail);
  }
  ASSERT_EQ(load(root), 0);
  clear_trace(root);
  ASSERT_EQ(hs_setenv("who", "new"), 0);

  for (const char *dev : {"/dev/mtd1", "/dev/mtd2"}) {
    for (const char *op : {"read", "erase", "write"}) {
      const traffic t = trace_traffic(root, op, dev);
      EXPECT_EQ(t.ops, 1u) << op << " " << dev;
      if (strcmp(op, "erase") != 0) {
        EXPECT_EQ(t.bytes, kBlock) << op << " " << dev;
      }
    }
    const std::vector<std::string> erases = trace_lines(root, std::string("erase ") + dev);
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0], std::string("erase ") + dev + " 0x00000000 0x00080000");
  }
  const std::string text = read_file(root + "/sim/trace.log");
  EXPECT_LT(text.find("erase /dev/mtd2"), text.find("erase /dev/mtd1"));
  EXPECT_EQ(trace_lines(root, "shell ").size(), 2u);  // one sync per block written
  for (int n = 1; n <= 2; n++) {
    const std::string bytes = flash(root, n);
    EXPECT_TRUE(same_bytes(bytes.substr(kImageSize, tail.size()), tail)) << n;
    EXPECT_TRUE(same_bytes(bytes.substr(kBlock), std::string(kNand.size - kBlock, '\xFF'))) << n;
  }
  EXPECT_EQ(reload_who(), "new");
}

TEST_F(EnvWrite, IncrementalFlags) {
  struct row {
    uint8_t loaded, other, current;
  } rows[] = {{7, 8, 9}, {254, 255, 0}, {255, 0, 1}, {0, 1, 2}};
  for (const row &r : rows) {
    // Copy 0 is current: the other copy's counter is one below it.
    start(r.loaded, (uint8_t)(r.loaded - 1));
    ASSERT_EQ(env_store.current_copy, 0);
    ASSERT_EQ(hs_setenv("who", "new"), 0);
    EXPECT_EQ(flash_flags(2), r.other) << +r.loaded;
    EXPECT_EQ(flash_flags(1), r.current) << +r.loaded;
    EXPECT_EQ(*env_store.flags_field, r.current);
    EXPECT_EQ(reload_who(), "new");
    EXPECT_EQ(env_store.current_copy, 0) << +r.loaded;
    hs_env_close();
    remove_root(root);
  }
}

// NOR: the other copy becomes active, the loaded one obsolete (set twice,
// with no erase), and the next load takes the other copy.
TEST_F(EnvWrite, BooleanFlags) {
  start(ENV_FLAG_ACTIVE, ENV_FLAG_OBSOLETE, kNor);
  ASSERT_EQ(env_store.scheme, ENV_SCHEME_BOOLEAN);
  ASSERT_EQ(hs_setenv("who", "new"), 0);
  EXPECT_EQ(flash_flags(2), ENV_FLAG_ACTIVE);
  EXPECT_EQ(flash_flags(1), ENV_FLAG_OBSOLETE);
  EXPECT_EQ(*env_store.flags_field, ENV_FLAG_ACTIVE);
  const std::vector<std::string> flag_writes = trace_lines(root, "write /dev/mtd1 0x00000004 1");
  EXPECT_EQ(flag_writes.size(), 2u);
  EXPECT_EQ(trace_traffic(root, "erase", "/dev/mtd1").ops, 1u);
  EXPECT_TRUE(trace_lines(root, "badblock ").empty());  // NOR has no bad blocks
  EXPECT_EQ(reload_who(), "new");
  EXPECT_EQ(env_store.current_copy, 1);
}

// A NOR range of two erase blocks is rewritten in one erase and one write
// of the whole range; every byte of the range outside the image goes back
// as it was.
TEST_F(EnvWrite, NorTwoBlockRange) {
  root = make_root(kNor, kNor);
  const std::string tail = pattern(kNor.size - kImageSize, 13, 5);
  for (int n = 1; n <= 2; n++) {
    put_copy(root, n, n == 1 ? ENV_FLAG_ACTIVE : ENV_FLAG_OBSOLETE, {"who=old"});
    put_after_image(n, tail);
  }
  ASSERT_EQ(load(root), 0);
  for (env_device &d : env_devices) d.block_count = 2;  // range: the whole 1 MiB device
  clear_trace(root);
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_setenv("who", "new"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (int n = 1; n <= 2; n++) {
    const std::string dev = "/dev/mtd" + std::to_string(n);
    EXPECT_EQ(trace_lines(root, "erase " + dev), std::vector<std::string>{"erase " + dev + " 0x00000000 0x00100000"});
    EXPECT_EQ(trace_traffic(root, "write", dev.c_str()).bytes, 2 * kBlock + (n == 1 ? 2 : 0)) << dev;
    EXPECT_TRUE(same_bytes(flash(root, n).substr(kImageSize), tail)) << dev;
  }
  EXPECT_EQ(reload_who(), "new");
}

// The other copy's first block turns bad after the load: that copy cannot
// be written, so the copy in use is not touched either and the set fails.
TEST_F(EnvWrite, OtherCopyBlockBad) {
  struct row {
    uint32_t size;
    const char *message;
  } rows[] = {{0x100000, "Too few good blocks within range\n"}, {kBlock, "Cannot read bad block mark: "}};
  for (const row &r : rows) {
    mtd_spec spec = kNand;
    spec.size = r.size;
    start(7, 6, spec);
    set_bad_blocks(root, 2, "0");
    const std::string mtd1 = flash(root, 1), mtd2 = flash(root, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hs_setenv("who", "new"), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.compare(0, strlen(r.message), r.message), 0) << err;
    EXPECT_NE(err.find("Environment copy /dev/mtd2 not written, /dev/mtd1 left as it was\n"
                       "Error: can't write fw_env to flash\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(same_bytes(flash(root, 1), mtd1));
    EXPECT_TRUE(same_bytes(flash(root, 2), mtd2));
    EXPECT_TRUE(trace_lines(root, "erase ").empty());
    EXPECT_TRUE(trace_lines(root, "write ").empty());
    set_bad_blocks(root, 2, "");
    EXPECT_EQ(reload_who(), "old");
    hs_env_close();
    remove_root(root);
  }
}

TEST_F(EnvWrite, OtherDeviceNotOpenable) {
  start(7, 6);
  const std::string mtd1 = flash(root, 1), mtd2 = flash(root, 2);
  arm_faults(root, "open /dev/mtd2 *\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_setenv("who", "new"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't open /dev/mtd2: Input/output error\nError: can't write fw_env to flash\n");
  EXPECT_EQ(*env_store.flags_field, 7);
  EXPECT_TRUE(same_bytes(flash(root, 1), mtd1));
  EXPECT_TRUE(same_bytes(flash(root, 2), mtd2));
  EXPECT_TRUE(trace_lines(root, "erase ").empty());
  EXPECT_TRUE(trace_lines(root, "write ").empty());
}

// The loaded copy's erase fails after the other copy was written: the set
// fails, and the next load takes the other copy with the new environment.
TEST_F(EnvWrite, CurrentEraseFails) {
  start(7, 6);
  arm_faults(root, "erase /dev/mtd1 *\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_setenv("who", "new"), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "MTD erase error on /dev/mtd1: Input/output error\nError: can't write fw_env to flash\n");
  EXPECT_EQ(*env_store.flags_field, 9);  // advanced for both attempts
  EXPECT_EQ(flash_flags(2), 8);
  arm_faults(root, "");
  EXPECT_EQ(reload_who(), "new");
  EXPECT_EQ(env_store.current_copy, 1);
}

// Device faults during a write-back of copy 0 (current, counter 7) and
// copy 1 (other, 6): the messages, the set's result (a failure of either
// copy's write or of a close fails it), the counters in memory and on
// flash, and which environment the next load finds.
TEST_F(EnvWrite, DeviceFaults) {
  const char *const kCant = "Error: can't write fw_env to flash\n";
  const std::string kKept = "Environment copy /dev/mtd2 not written, /dev/mtd1 left as it was\n";
  struct row {
    const char *fault;    // line of sim/faults
    std::string message;  // standard error before kCant
    int result;           // hs_setenv
    uint8_t memory;       // flags byte in memory afterwards
    int flags1, flags2;   // flags bytes on flash afterwards
    const char *who;      // found by the next load
    int current;          // copy the next load takes
  } rows[] = {
      {"open /dev/mtd1 1", "Can't open /dev/mtd1: Input/output error\n", -1, 7, 7, 6, "old", 0},
      // The other copy fails: the copy in use is not touched, the set fails.
      {"read /dev/mtd2 *", "Read error on /dev/mtd2: Input/output error\n" + kKept, -1, 8, 7, 6, "old", 0},
      {"write /dev/mtd2 *", "Write error on /dev/mtd2: Input/output error\n" + kKept, -1, 8, 7, 0xFF, "old", 0},
      {"badblock /dev/mtd2 *", "Cannot read bad block mark: Input/output error\n" + kKept, -1, 8, 7, 6, "old",
       0},
      {"read /dev/mtd1 *", "Read error on /dev/mtd1: Input/output error\n", -1, 9, 7, 8, "new", 1},
      {"write /dev/mtd1 *", "Write error on /dev/mtd1: Input/output error\n", -1, 9, 0xFF, 8, "new", 1},
      {"badblock /dev/mtd1 *", "Cannot read bad block mark: Input/output error\n", -1, 9, 7, 8, "new", 1},
      {"close /dev/mtd2 1", "I/O error on /dev/mtd2: Input/output error\n", -1, 9, 9, 8, "new", 0},
      {"close /dev/mtd1 1", "I/O error on /dev/mtd1: Input/output error\n", -1, 9, 9, 8, "new", 0},
  };
  for (const row &r : rows) {
    start(7, 6);
    arm_faults(root, (std::string(r.fault) + "\n").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(hs_setenv("who", "new"), r.result) << r.fault;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message + (r.result ? kCant : ""))
        << r.fault;
    EXPECT_STREQ(hs_getenv("who"), "new") << r.fault;  // memory holds the change
    EXPECT_EQ(*env_store.flags_field, r.memory) << r.fault;
    EXPECT_EQ(flash_flags(1), r.flags1) << r.fault;
    EXPECT_EQ(flash_flags(2), r.flags2) << r.fault;
    arm_faults(root, "");
    EXPECT_EQ(reload_who(), r.who) << r.fault;
    EXPECT_EQ(env_store.current_copy, r.current) << r.fault;
    hs_env_close();
    remove_root(root);
  }
}

// The boot loader's save (the sim camera's): one copy, the one not in use,
// which then is in use, so that saves alternate; a failed one changes no
// copy in use.
TEST_F(EnvWrite, BootLoaderSaveAlternates) {
  start(7, 6);
  const std::string mtd1 = flash(root, 1);
  ASSERT_EQ(hs_setenv_alternate("who", "first"), 0);
  EXPECT_EQ(trace_lines(root, "erase "), std::vector<std::string>{"erase /dev/mtd2 0x00000000 0x00080000"});
  EXPECT_TRUE(same_bytes(flash(root, 1), mtd1));
  EXPECT_EQ(flash_flags(2), 8);
  EXPECT_EQ(env_store.current_copy, 1);
  clear_trace(root);
  ASSERT_EQ(hs_setenv_alternate("who", "second"), 0);
  EXPECT_EQ(trace_lines(root, "erase "), std::vector<std::string>{"erase /dev/mtd1 0x00000000 0x00080000"});
  EXPECT_EQ(flash_flags(1), 9);
  EXPECT_EQ(env_store.current_copy, 0);
  EXPECT_EQ(reload_who(), "second");
  hs_env_close();
  remove_root(root);
  start(7, 6);
  arm_faults(root, "write /dev/mtd2 *\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_setenv_alternate("who", "lost"), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(env_store.current_copy, 0);
  EXPECT_TRUE(trace_lines(root, "erase /dev/mtd1").empty());
  arm_faults(root, "");
  EXPECT_EQ(reload_who(), "old");
}

// The default environment stays "in use" until a write-back puts it on
// flash: a failed one leaves it so, a successful one ends it, and the next
// load finds an intact copy.
TEST(EnvDefault, EndsWithTheFirstSuccessfulWriteBack) {
  const std::string root = make_root();
  put_copy(root, 1, 1, {"a=1"}, true);
  put_copy(root, 2, 2, {"a=2"}, true);
  testing::internal::CaptureStderr();
  ASSERT_EQ(load(root), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(hs_env_defaulted(), 1);
  arm_faults(root, "open /dev/mtd1 *\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_setenv("a", "3"), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(hs_env_defaulted(), 1);
  arm_faults(root, "");
  EXPECT_EQ(hs_setenv("a", "4"), 0);
  EXPECT_EQ(hs_env_defaulted(), 0);
  hs_env_close();
  EXPECT_EQ(load(root), 0);
  EXPECT_EQ(hs_env_defaulted(), 0);
  EXPECT_STREQ(hs_getenv("a"), "4");
  EXPECT_STREQ(hs_getenv("bootdelay"), "5");  // the default's entries went to flash with it
  hs_env_close();
  remove_root(root);
}

// Power cut at every flash operation of one set (and of one two-variable
// set, and of a set whose other copy cannot be written): a fresh load
// always finds a whole environment, old or new, never the default one,
// never a mixture.
TEST(EnvPowerCut, EveryCutPointLeavesOldOrNew) {
  const std::string driver = std::string(UPFW_BIN_DIR) + "/upfw-env-setvar";
  ASSERT_EQ(access(driver.c_str(), X_OK), 0) << driver;
  struct run {
    const char *what;
    std::vector<std::string> args;  // after DIR
    const char *fault;              // sim/faults of the driver
    int status;                     // of the run that completes
    const char *who;                // found after it
    int min_cuts;                   // flash changes of the run, at least
  } runs[] = {
      {"hs_setenv", {"who", "new"}, "", 0, "new", 4},  // erase and write of each copy at least
      {"hs_setenv2", {"who", "new", "bootcmd", "new"}, "", 0, "new", 4},
      // The other copy is erased, its write fails, the copy in use stays.
      {"other copy failing", {"who", "new"}, "write /dev/mtd2 *\n", 1, "old", 1},
  };
  for (const run &r : runs) {
    int cuts = 0;
    bool completed = false;
    for (int n = 0; n < 100 && !completed; n++) {
      const std::string root = make_root();
      for (int c = 1; c <= 2; c++) put_copy(root, c, c == 1 ? 7 : 6, {"who=old", "bootcmd=old", "keep=yes"});
      write_text(root + "/sim/power_cut_after", std::to_string(n) + "\n");
      write_text(root + "/sim/faults", r.fault);
      std::vector<std::string> args = {driver, root};
      args.insert(args.end(), r.args.begin(), r.args.end());
      const int status = run_program(args);
      const bool cut = WIFSIGNALED(status) || read_file(root + "/sim/power_cut_after").find("-1") == 0;
      if (cut) {
        cuts++;
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == r.status) << r.what << " status " << status;
        completed = true;
      }
      unlink((root + "/sim/power_cut_after").c_str());
      unlink((root + "/sim/faults").c_str());
      testing::internal::CaptureStderr();
      ASSERT_EQ(load(root), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.what << " cut after " << n;
      ASSERT_NE(hs_getenv("who"), nullptr) << r.what << " cut after " << n;
      EXPECT_STREQ(hs_getenv("keep"), "yes");
      const std::string who = hs_getenv("who");
      const std::string bootcmd = hs_getenv("bootcmd") ? hs_getenv("bootcmd") : "(none)";
      if (completed) {
        EXPECT_EQ(who, r.who) << r.what;
      }
      EXPECT_TRUE(who == "old" || who == "new") << who;
      if (r.args.size() == 4) {
        EXPECT_EQ(bootcmd, who) << r.what << " cut after " << n;
      }
      hs_env_close();
      remove_root(root);
    }
    EXPECT_TRUE(completed) << r.what;
    EXPECT_GE(cuts, r.min_cuts) << r.what;
    printf("[ power cut ] %s: %d cut points tried, then a run completed\n", r.what, cuts);
  }
}

}  // namespace

#endif  // UPFW_TEST_HAVE_SIM
