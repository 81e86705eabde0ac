// Boot counting end to end on sim cameras: the armed bank switch, the
// confirmation of a good bank, the boot loader's return to the old bank and
// its record, power cuts across all of it; the boot loader left alone when
// it holds the payload; a payload too big refused before any erase; the
// kernel partition named in a bootcmd that says "kernel" first.
#include <gtest/gtest.h>

#include <string>

#include "upgrade/upgrade_test_support.h"

namespace {

constexpr uint32_t KiB = 1024;

class FallbackTest : public kit::BankedCameras {
 protected:
  void SetUp() override {
    kit::BankedCameras::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    image_ = pack("update.bin", "");
    ASSERT_FALSE(image_.empty());
  }
  std::string pack(const std::string &name, const std::string &extra) { return pack_banked(name, extra); }
  int power_on(const std::string &cam, std::string *out, int max = 10) { return kit::power_on(cam, image_, out, max); }
  // `text` as one word of the shell.
  static std::string shell_word(const std::string &text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  long power_ons(const std::string &out) {
    long n = 0;
    for (const std::string &l : kit::lines(out)) n += l.rfind("power-on ", 0) == 0;
    return n;
  }
  std::string image_;
};

}  // namespace

// A good new bank is confirmed at its first boot; a new bank whose kernel or
// file system is damaged, or that fails to start, falls back after bootlimit
// failed boots, --mark-good in the old bank records it, and the next update
// installs into that bank again and switches.
TEST_F(FallbackTest, ConfirmedOrFallBackAndUpdateAgain) {
  std::string out;
  const std::string good = camera("--bootlimit 3");
  ASSERT_FALSE(good.empty());
  ASSERT_EQ(0, update(good, "-u " + image_, &out)) << out;
  EXPECT_EQ("1", env(good, "upgrade_available"));
  EXPECT_EQ("0", env(good, "bootcount"));
  EXPECT_NE(std::string::npos, env(good, "altbootcmd").find("ubi.mtd=fs1")) << env(good, "altbootcmd");
  EXPECT_NE(std::string::npos, env(good, "altbootcmd").find(" ker1 "));
  update(good, "--show", &out);
  EXPECT_NE(std::string::npos, out.find("Boot counting: bank 2 on trial, boot count 0, limit 3\n")) << out;
  ASSERT_EQ(2, power_on(good, &out)) << out;
  EXPECT_EQ(1, power_ons(out));
  EXPECT_NE(std::string::npos, out.find("Boot counting: bank 2 confirmed\n")) << out;
  EXPECT_EQ("0", env(good, "upgrade_available"));
  EXPECT_EQ("0", env(good, "bootcount"));
  // Nothing pending: --mark-good writes nothing.
  kit::clear_trace(good);
  EXPECT_EQ(0, update(good, "--mark-good", &out)) << out;
  EXPECT_EQ(0, kit::count_trace(good).env_writebacks);

  struct row {
    const char *what;
    const char *file;  // under the camera
    long at;           // byte flipped, or -1: bank 2 marked as failing
  } rows[] = {
      {"kernel damaged", "/dev/mtd4", 100},
      {"file system damaged", "/dev/mtd6", 30000},
      {"bank fails to start", "/sim/failing_banks", -1},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    const std::string cam = camera("--bootlimit 3");
    ASSERT_FALSE(cam.empty());
    ASSERT_EQ(0, update(cam, "-u " + image_, &out)) << out;
    if (w.at < 0) {
      kit::write_file(cam + w.file, "2\n");
    } else {
      std::string bytes = kit::read_file(cam + w.file);
      bytes[w.at] = static_cast<char>(bytes[w.at] ^ 0x40);
      kit::write_file(cam + w.file, bytes);
    }
    ASSERT_EQ(1, power_on(cam, &out)) << out;
    EXPECT_EQ(4, power_ons(out)) << out;  // three failed boots, then altbootcmd
    EXPECT_NE(std::string::npos, out.find("past the limit, altbootcmd")) << out;
    const std::string line = "Boot counting: bank 2 failed to start after 3 boot(s), back on bank 1\n";
    EXPECT_NE(std::string::npos, out.find(line)) << out;
    EXPECT_EQ(kit::record("-1\n") + kit::record(line), kit::read_file(cam + "/mnt/nand/upfw.log"));
    EXPECT_NE(std::string::npos, env(cam, "bootargs").find("ubi.mtd=fs1"));
    EXPECT_NE(std::string::npos, env(cam, "bootcmd").find(" ker1 "));
    EXPECT_EQ("0", env(cam, "upgrade_available"));
    // The next update writes bank 2 again and switches to it.
    kit::run("rm -f " + cam + "/sim/failing_banks");
    ASSERT_EQ(0, update(cam, "-u " + image_, &out)) << out;
    EXPECT_NE(std::string::npos, env(cam, "bootcmd").find(" ker2 "));
    EXPECT_EQ(2, power_on(cam, &out)) << out;
  }
}

// The running bank's boot arguments reach the boot loader's fallback
// command unchanged whatever they hold: an update, a new bank that fails,
// power-ons until the old bank comes up; it comes up with exactly its boot
// arguments. Boot arguments that altbootcmd cannot carry safely refuse the
// update (before any erase) and the switch of -S (nothing written).
TEST_F(FallbackTest, FallbackKeepsTheExactBootArguments) {
  const std::string base = "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";
  struct row {
    const char *what;
    std::string args;
    const char *refusal;  // nullptr: the fallback comes up
  } rows[] = {
      {"plain", base + " init=/linuxrc", nullptr},
      {"';' of two mtdparts devices", base + " mtdparts=nand0:1M(a);spi0:2M(b) init=/linuxrc", nullptr},
      {"'$' of variables that exist", base + " x=$bootcmd y=${bootlimit}", nullptr},
      {"';', '$', '#' and two blanks", base + "  a=1;b=$c #d", nullptr},
      {"single quotes", base + " name='cam 1'", "a single quote (')"},
      {"double quotes", base + " name=\"cam 1\"", "a double quote (\")"},
      {"a backslash", base + " path=a\\b", "a backslash (\\)"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    const std::string cam = camera("--bootlimit 1");
    ASSERT_FALSE(cam.empty());
    ASSERT_EQ(0, kit::run(kit::bin("upfw-env-setvar") + " " + cam + " bootargs " + shell_word(w.args)));
    ASSERT_EQ(w.args, env(cam, "bootargs"));
    std::string out;
    if (w.refusal != nullptr) {
      const std::string line = std::string("Boot counting: the boot arguments hold ") + w.refusal +
                               ", which altbootcmd cannot pass to the boot loader unchanged: bank switch refused, "
                               "nothing written\n";
      for (const char *args : {"-u", "-S 2"}) {
        SCOPED_TRACE(args);
        kit::clear_trace(cam);
        const int st = update(cam, std::string(args) + (args[1] == 'u' ? " " + image_ : ""), &out);
        // -S fails as for settings that cannot be written: no reboot.
        EXPECT_EQ(args[1] == 'u' ? 252 : 255, st) << out;
        EXPECT_NE(std::string::npos, out.find(line)) << out;
        // No partition is erased or written; only the update's gate may
        // store the product code in the environment.
        const kit::traffic t = kit::count_trace(cam);
        for (const auto &m : {t.erases, t.writes})
          for (const auto &e : m) EXPECT_TRUE(e.first == "/dev/mtd1" || e.first == "/dev/mtd2") << e.first;
        if (args[1] == 'S') {
          EXPECT_EQ(0, t.env_writebacks);
          EXPECT_EQ(std::string::npos, out.find("Filesys will switch")) << out;
          EXPECT_EQ(std::string::npos, kit::read_file(cam + "/sim/trace.log").find("reboot")) << "rebooted";
        }
        EXPECT_EQ(w.args, env(cam, "bootargs"));
        for (const char *name : {"altbootcmd", "upgrade_available"}) EXPECT_EQ("(none)", env(cam, name)) << name;
      }
      continue;
    }
    ASSERT_EQ(0, update(cam, "-u " + image_, &out)) << out;
    kit::write_file(cam + "/sim/failing_banks", "2\n");
    ASSERT_EQ(1, power_on(cam, &out)) << out << "altbootcmd=" << env(cam, "altbootcmd");
    EXPECT_EQ(2, power_ons(out)) << out;
    EXPECT_NE(std::string::npos, out.find("past the limit, altbootcmd")) << out;
    EXPECT_EQ(w.args + "\n", kit::read_file(cam + "/proc/cmdline"));
    EXPECT_EQ(w.args, env(cam, "bootargs"));  // the fallback record
    EXPECT_EQ("0", env(cam, "upgrade_available"));
  }
}

// An update started while the fallback is not recorded yet records it first
// (standard error and the progress log) and then installs as usual.
TEST_F(FallbackTest, UpdateRecordsAPendingFallbackFirst) {
  const std::string cam = camera("--bootlimit 1");
  ASSERT_FALSE(cam.empty());
  std::string out;
  ASSERT_EQ(0, update(cam, "-u " + image_, &out)) << out;
  kit::write_file(cam + "/sim/failing_banks", "2\n");
  for (int i = 0; i < 2; i++) kit::run(kit::bin("upfw-simcam") + " boot " + cam + " --quiet");
  EXPECT_NE(std::string::npos, kit::read_file(cam + "/proc/cmdline").find("ubi.mtd=fs1"));
  EXPECT_EQ("2", env(cam, "bootcount"));
  ASSERT_EQ(0, update(cam, "-u " + image_, &out)) << out;
  const std::string line = "Boot counting: bank 2 failed to start after 1 boot(s), back on bank 1\n";
  EXPECT_NE(std::string::npos, out.find(line)) << out;
  EXPECT_EQ(0u, kit::read_file(cam + "/mnt/nand/upfw_prog.log").rfind(line, 0));
  EXPECT_EQ("1", env(cam, "upgrade_available"));
  EXPECT_NE(std::string::npos, env(cam, "bootcmd").find(" ker2 "));
  EXPECT_NE(std::string::npos, env(cam, "altbootcmd").find(" ker1 "));
}

// The boot-counting variables read as the boot loader reads numbers: the
// leading decimal digits, 32 bits. Bank 2 on trial (-S 2), bootcount 4
// stored: the tool's pending state and limit (--show), the sim boot
// loader's decision (counted and saved to one copy, or not touched at
// all; altbootcmd past the limit) and what --mark-good then writes.
TEST_F(FallbackTest, CountingValuesAsTheBootLoaderReadsThem) {
  struct row {
    const char *upgrade_available, *bootlimit;
    bool pending;    // a bank on trial: the boot loader counts, the tool settles
    long limit;      // as both read it; 0: counting off
    bool alt;        // the boot (count 5) runs altbootcmd
  } rows[] = {
      {"0", "3", false, 3, false},         {"1", "3", true, 3, true},
      {"2", "3", true, 3, true},           {"yes", "3", false, 3, false},
      {"", "3", false, 3, false},          {"01", "7", true, 7, false},
      {"1", "3abc", true, 3, true},        {"1", "3 ", true, 3, true},
      {"1", " 3", true, 0, false},         {"1", "0", true, 0, false},
      {"1", "-1", true, 0, false},         {"1", "4294967299", true, 3, true},  // 2^32 + 3
      {"1", "4294967296", true, 0, false},  // 2^32
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::string("upgrade_available '") + w.upgrade_available + "', bootlimit '" + w.bootlimit + "'");
    const std::string cam = camera("--bootlimit 3");
    ASSERT_FALSE(cam.empty());
    std::string out;
    ASSERT_EQ(0, update(cam, "-S 2", &out)) << out;
    const std::string setvar = kit::bin("upfw-env-setvar") + " " + cam;
    ASSERT_EQ(0, kit::run(setvar + " upgrade_available '" + w.upgrade_available + "' bootlimit '" + w.bootlimit +
                          "'"));
    ASSERT_EQ(0, kit::run(setvar + " bootcount 4"));

    update(cam, "--show", &out);
    const std::string state = w.pending ? "bank 2 on trial" : "nothing on trial";
    const std::string line = "Boot counting: " + state + ", boot count 4, limit " + std::to_string(w.limit) + "\n";
    EXPECT_EQ(w.limit != 0, out.find(line) != std::string::npos) << out;
    EXPECT_EQ(w.limit != 0, out.find("Boot counting") != std::string::npos) << out;

    kit::clear_trace(cam);
    kit::run(kit::bin("upfw-simcam") + " boot " + cam + " --image " + image_, &out);
    const std::string counted = "boot: bootcount 5, bootlimit " + std::to_string(w.limit);
    EXPECT_EQ(w.pending, out.find(counted + (w.alt ? ": past the limit, altbootcmd\n" : "\n")) != std::string::npos)
        << out;
    EXPECT_EQ(w.pending, out.find("boot: bootcount") != std::string::npos) << out;
    EXPECT_NE(std::string::npos, out.find(w.alt ? "boot: bank 1 (" : "boot: bank 2 (")) << out;
    kit::traffic t = kit::count_trace(cam);
    EXPECT_EQ(w.pending ? 1 : 0, t.erases["/dev/mtd1"] + t.erases["/dev/mtd2"]);  // one copy saved, or none
    EXPECT_EQ(w.pending ? "5" : "4", env(cam, "bootcount"));

    kit::clear_trace(cam);
    EXPECT_EQ(0, update(cam, "--mark-good", &out)) << out;
    const bool settles = w.pending && w.limit != 0;
    EXPECT_EQ(settles ? 1 : 0, kit::count_trace(cam).env_writebacks);
    if (settles && w.alt) {
      EXPECT_NE(std::string::npos, out.find("Boot counting: bank 2 failed to start after 3 boot(s), back on bank 1\n"))
          << out;
    } else if (settles) {
      EXPECT_NE(std::string::npos, out.find("Boot counting: bank 2 confirmed\n")) << out;
    }
    if (settles) {
      EXPECT_EQ("0", env(cam, "upgrade_available"));
    }
    kit::remove_tree(cam);
    cams_.pop_back();
  }
}

// A power cut during --mark-good on the first fallback boot: the next boot
// falls back again and the record counts the boots that tried the failing
// bank (3), not the fallback boots too. The boot loader's saves of the
// count alternate between the two environment copies.
TEST_F(FallbackTest, FallbackCountAfterACutInTheRecord) {
  const std::string cam = camera("--bootlimit 3");
  ASSERT_FALSE(cam.empty());
  std::string out;
  ASSERT_EQ(0, update(cam, "-u " + image_, &out)) << out;
  kit::write_file(cam + "/sim/failing_banks", "2\n");
  std::vector<std::string> saved;
  for (int i = 1; i <= 4; i++) {
    kit::clear_trace(cam);
    EXPECT_EQ(i < 4 ? 1 : 0, kit::run(kit::bin("upfw-simcam") + " boot " + cam + " --image " + image_, &out)) << out;
    const kit::traffic t = kit::count_trace(cam);
    ASSERT_EQ(1u, t.erases.size()) << out;
    saved.push_back(t.erases.begin()->first);
  }
  EXPECT_NE(std::string::npos, out.find("boot: bootcount 4, bootlimit 3: past the limit, altbootcmd\n")) << out;
  for (size_t i = 1; i < saved.size(); i++) EXPECT_NE(saved[i - 1], saved[i]) << "boot " << i + 1;
  kit::write_file(cam + "/sim/power_cut_after", "0\n");
  EXPECT_EQ(128 + 9, update(cam, "--mark-good", &out)) << out;
  unlink((cam + "/sim/power_cut_after").c_str());
  EXPECT_EQ("1", env(cam, "upgrade_available"));

  ASSERT_EQ(1, power_on(cam, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("boot: bootcount 5, bootlimit 3: past the limit, altbootcmd\n")) << out;
  const std::string line = "Boot counting: bank 2 failed to start after 3 boot(s), back on bank 1\n";
  EXPECT_NE(std::string::npos, out.find(line)) << out;
  EXPECT_EQ(kit::record("-1\n") + kit::record(line), kit::read_file(cam + "/mnt/nand/upfw.log"));
}

// A fallback whose boot settings are too long for their fields is not
// recorded: writing them back would cut them short. Nothing is written.
TEST_F(FallbackTest, TooLongBootSettingsAreNotRecordedCutShort) {
  const std::string cam = camera("--bootlimit 1");
  ASSERT_FALSE(cam.empty());
  std::string out;
  ASSERT_EQ(0, update(cam, "-u " + image_, &out)) << out;
  const std::string args = env(cam, "bootargs") + std::string(600, ' ') + "quiet";
  ASSERT_EQ(0, kit::run(kit::bin("upfw-env-setvar") + " " + cam + " bootargs '" + args + "'"));
  kit::write_file(cam + "/sim/failing_banks", "2\n");
  for (int i = 0; i < 2; i++) kit::run(kit::bin("upfw-simcam") + " boot " + cam + " --quiet");
  EXPECT_NE(0, update(cam, "--mark-good", &out));
  EXPECT_NE(std::string::npos, out.find("bootargs or bootcmd is too long, fallback to bank 1 not recorded")) << out;
  EXPECT_EQ(args, env(cam, "bootargs"));
  EXPECT_EQ("1", env(cam, "upgrade_available"));
}

// -S n arms the fallback in the same single write-back; without bootlimit
// no new variable is ever written, --mark-good writes nothing and --show
// has no boot-counting line.
TEST_F(FallbackTest, BankSwitchArmsOnlyWithBootCounting) {
  const std::string cam = camera("--bootlimit 2");
  const std::string off = camera("");
  ASSERT_FALSE(cam.empty());
  ASSERT_FALSE(off.empty());
  std::string out;
  kit::clear_trace(cam);
  ASSERT_EQ(0, update(cam, "-S 2", &out)) << out;
  EXPECT_EQ(1, kit::count_trace(cam).env_writebacks);
  EXPECT_EQ("1", env(cam, "upgrade_available"));
  EXPECT_EQ("0", env(cam, "bootcount"));
  EXPECT_EQ("setenv bootargs mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
            "init=/linuxrc; nand read 0x42000000 ker1 0x400000; bootm 0x42000000",
            env(cam, "altbootcmd"));
  // Bank 2 holds no known payload: it never comes up, the boot loader
  // returns to bank 1 after two failed boots.
  EXPECT_EQ(1, power_on(cam, &out)) << out;
  EXPECT_EQ(3, power_ons(out));

  ASSERT_EQ(0, update(off, "-u " + image_, &out)) << out;
  ASSERT_EQ(2, power_on(off, &out)) << out;
  kit::clear_trace(off);
  EXPECT_EQ(0, update(off, "--mark-good", &out)) << out;
  const kit::traffic t = kit::count_trace(off);
  EXPECT_TRUE(t.erases.empty() && t.writes.empty()) << kit::read_file(off + "/sim/trace.log");
  EXPECT_EQ(0, update(off, "-S 1", &out)) << out;
  update(off, "--show", &out);
  EXPECT_EQ(std::string::npos, out.find("Boot counting")) << out;
  for (const char *name : {"altbootcmd", "upgrade_available", "bootcount", "bootlimit"})
    EXPECT_EQ("(none)", env(off, name)) << name;
}

// Power cut at every flash-changing operation from the switch at the end
// of an update (the cuts before it are the update's own test) through the boot-count write-backs, the confirmation
// (good bank) or the fallback record (failing bank): after each cut the
// camera comes up on a bank whose kernel and file system match their
// records, and the next update is not refused.
TEST_F(FallbackTest, PowerCutAcrossSwitchCountAndConfirmation) {
  const std::string tmpl = camera("--bootlimit 2");
  ASSERT_FALSE(tmpl.empty());
  // Flash changes of the whole update, to start the cuts near its end.
  const std::string probe = work_ + "/probe";
  kit::run("cp -a " + tmpl + " " + probe);
  kit::write_file(probe + "/sim/power_cut_after", "100000\n");
  ASSERT_EQ(0, update(probe, "-u " + image_));
  const long update_ops = 100000 - std::stol(kit::read_file(probe + "/sim/power_cut_after"));
  kit::remove_tree(probe);
  ASSERT_GT(update_ops, 12);

  // The camera right after that update: the cuts after the update start
  // from it (the same flash, one update less to run).
  const std::string updated = work_ + "/updated";
  kit::run("cp -a " + tmpl + " " + updated);
  ASSERT_EQ(0, update(updated, "-u " + image_));

  int cut_points = 0;
  for (int failing = 0; failing < 2; failing++) {
    bool completed = false;
    for (long cut = update_ops - 6; cut < update_ops + 100 && !completed; cut++) {
      SCOPED_TRACE((failing ? "failing bank, cut " : "good bank, cut ") + std::to_string(cut));
      const std::string cam = work_ + "/cam";
      const bool in_update = cut < update_ops;
      kit::run("rm -rf " + cam + " && cp -a " + (in_update ? tmpl : updated) + " " + cam);
      if (failing) kit::write_file(cam + "/sim/failing_banks", "2\n");
      kit::write_file(cam + "/sim/power_cut_after", std::to_string(in_update ? cut : cut - update_ops) + "\n");
      std::string out;
      if (!in_update || update(cam, "-u " + image_, &out) == 0) power_on(cam, &out);
      completed = kit::read_file(cam + "/sim/power_cut_after").rfind("-1", 0) != 0;
      if (!completed) cut_points++;
      unlink((cam + "/sim/power_cut_after").c_str());
      const int bank = power_on(cam, &out);
      EXPECT_NE(0, bank) << out;
      EXPECT_NE(std::string::npos, out.find("matches")) << out;
      if (failing) {
        EXPECT_EQ(1, bank) << out;
      }
      // Settled: confirmed or fallback recorded (or never armed).
      EXPECT_NE("1", env(cam, "upgrade_available"));
      kit::run("rm -f " + cam + "/sim/failing_banks");
      EXPECT_EQ(0, update(cam, "-u " + image_, &out)) << out;
      kit::remove_tree(cam);
    }
    EXPECT_TRUE(completed);
  }
  printf("[ power cut ] %d cut points across switch, boot counts, confirmation and fallback record\n", cut_points);
}

// The boot loader already holding exactly the payload is neither erased nor
// written, yet its record is stored; one byte off, or moved by a bad block,
// it is rewritten as before.
TEST_F(FallbackTest, BootLoaderRewrittenOnlyWhenItChanges) {
  struct row {
    const char *what;
    long flip;        // payload byte changed, -1: none
    bool bad_block0;  // block 0 of uboot turns bad after the camera is made
    bool rewritten;
  } rows[] = {
      {"same bytes", -1, false, false},
      {"one byte differs", 5000, false, true},
      {"a bad block moves it", -1, true, true},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    const std::string cam = camera("");
    ASSERT_FALSE(cam.empty());
    std::string bld = kit::read_file(cam + "/dev/mtd0").substr(0, 128 * KiB);
    if (w.flip >= 0) bld[w.flip] = static_cast<char>(bld[w.flip] ^ 1);
    kit::write_file(work_ + "/bld2.bin", bld);
    const std::string img = pack("bld.bin", "--bld2 " + work_ + "/bld2.bin --bld2-version 0x2d070302");
    if (w.bad_block0) kit::write_file(cam + "/sys/class/mtd/mtd0/sim_bad_blocks", "0\n");
    kit::clear_trace(cam);
    std::string out;
    ASSERT_EQ(0, update(cam, "-u " + img, &out)) << out;
    const kit::traffic t = kit::count_trace(cam);
    EXPECT_EQ(w.rewritten ? 1 : 0, t.erases.count("/dev/mtd0")) << out;
    EXPECT_EQ(w.rewritten, t.writes.count("/dev/mtd0") == 1);
    EXPECT_EQ(!w.rewritten, out.find("uboot already holds this boot loader: not erased, not written\n") !=
                                std::string::npos);
    EXPECT_EQ(0u, env(cam, "uboot").find("name:uboot\tver:0x2d070302\tsize:131072\tdate:0x07e80301"));
    EXPECT_NE(std::string::npos,
              kit::read_file(cam + "/mnt/nand/upfw_prog.log").find("uboot:begin write\nuboot:end write\n"));
  }
}

// A file system too big for its bank (boot loader and kernel fit) is
// refused with the writer's code and messages before anything is erased.
TEST_F(FallbackTest, PayloadThatCannotFitIsRefusedBeforeAnyErase) {
  const std::string cam = camera("--size fs2:128K");
  ASSERT_FALSE(cam.empty());
  kit::write_file(work_ + "/fs.bin", kit::payload(200 * KiB, 33));
  kit::write_file(work_ + "/bld2.bin", kit::payload(128 * KiB, 34));
  const std::string img = pack("big.bin", "--bld2 " + work_ + "/bld2.bin --bld2-version 0x2d070302");
  kit::clear_trace(cam);
  std::string out;
  EXPECT_EQ((0x800 | 7 | 0x400) & 0xFF, update(cam, "-u " + img, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("Image 204800 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size "
                                        "131072 bytes\nInput file does not fit into device!\n"))
      << out;
  // No partition is erased or written (the gate may store the product code
  // in the environment; it is no partition of the update).
  const kit::traffic t = kit::count_trace(cam);
  for (const auto &m : {t.erases, t.writes})
    for (const auto &e : m) EXPECT_TRUE(e.first == "/dev/mtd1" || e.first == "/dev/mtd2") << e.first;
  for (const std::string &c : t.shell) EXPECT_EQ(std::string::npos, c.find("flash_erase")) << c;
  EXPECT_NE(std::string::npos, env(cam, "bootargs").find("ubi.mtd=fs1"));
  EXPECT_EQ("ErrCode(0x00000c07) \n3079\n", kit::read_file(cam + "/mnt/nand/upfw_prog.log"));
}

// A bootcmd that says "kernel" before the partition: the update switches
// the partition itself, and the boot loader loads the new kernel.
TEST_F(FallbackTest, BootcmdSayingKernelFirst) {
  const std::string cam = camera("");
  ASSERT_FALSE(cam.empty());
  std::string out;
  ASSERT_EQ(0, update(cam, "--bootcmd 'echo kernel; nand read 0x42000000 ker1 0x400000; bootm 0x42000000'", &out));
  ASSERT_EQ(0, update(cam, "-u " + image_, &out)) << out;
  EXPECT_EQ("echo kernel; nand read 0x42000000 ker2 0x400000; bootm 0x42000000", env(cam, "bootcmd"));
  EXPECT_EQ(2, power_on(cam, &out)) << out;
}

// A second switch before the first was booted keeps the fallback on the
// bank that runs; --mark-good on a camera whose running bank cannot be told
// (NFS) writes nothing and fails.
TEST_F(FallbackTest, SecondSwitchAndUnknownRunningBank) {
  const std::string cam = camera("--bootlimit 2");
  ASSERT_FALSE(cam.empty());
  std::string out;
  ASSERT_EQ(0, update(cam, "-S 2", &out)) << out;
  const std::string alt = env(cam, "altbootcmd");
  ASSERT_EQ(0, update(cam, "-S 2", &out)) << out;
  EXPECT_EQ(alt, env(cam, "altbootcmd"));
  ASSERT_EQ(0, update(cam, "-S 1", &out)) << out;
  EXPECT_EQ(alt, env(cam, "altbootcmd"));
  EXPECT_NE(std::string::npos, alt.find(" ker1 "));

  kit::write_file(cam + "/proc/cmdline", "console=ttyAMA0 root=/dev/nfs nfsroot=10.0.0.1:/cam\n");
  kit::clear_trace(cam);
  EXPECT_EQ(255, update(cam, "--mark-good", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("Boot counting: the running bank is unknown, nothing confirmed\n")) << out;
  const kit::traffic t = kit::count_trace(cam);
  EXPECT_TRUE(t.erases.empty() && t.writes.empty());
  EXPECT_EQ("1", env(cam, "upgrade_available"));
}
