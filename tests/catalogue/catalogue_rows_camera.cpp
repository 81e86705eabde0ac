// The catalogue's rows that are not about the image's bytes: odd command
// lines, hostile boot environments and missing or odd camera files. Each
// installs the valid image (GOOD) or runs an information command, so that
// the input under test is the only thing wrong.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "tests/catalogue/catalogue_setup.h"

namespace catalogue {

using namespace setup;

namespace {

// Each value is a negative result seen through its low 8 bits. For example, S_NOT_SIGNED, 236, is
// 256 − 20.
constexpr int S_REFUSED = 255, S_NOT_VERIFIED = 254, S_BOOT_SETTINGS = 252, S_NO_FS = 246, S_WRONG_LINE = 241,
              S_TOO_OLD = 240, S_NOT_SIGNED = 236;
// A failed slot: the writer's code | 0x800 | the slot's bit (boot loader
// 0x100, kernel 0x200); the shell sees the low 8 bits.
constexpr int S_OPEN_FAILED = 0x902, S_KER_OPEN = 0xA02, S_KER_ERASE = 0xA01, S_KER_GEOMETRY = 0xA04,
              S_KER_NO_FIT = 0xA07;
// Installs the valid image. Most rows in this file use it, so that the setup is the only thing
// wrong.
const std::vector<std::string> kGood = {"-a", "-u", "GOOD"};
// Another run at work: its exclusive lock on the camera's /run/update.lock
// (not handed to the tool: close-on-exec). The descriptors stay open for
// the test's life; the cameras they lock are removed after their rows.
constexpr int S_BUSY = 256 - 22;
// Each call locks a different camera's file, and held is shared by all of them. LOCK_NB makes the
// setup fail at once rather than wait if the file is already locked. The expected status, S_BUSY,
// is 256 − 22 = 234.
setup_fn cam_locked() {
  return [](const case_files &c) {
    static std::vector<int> held;
    mkdir((c.root + "/run").c_str(), 0755);
    const int fd = open((c.root + "/run/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
    held.push_back(fd);
  };
}

}  // namespace

// These rows have no setup: only the arguments differ.
void cmdline_rows(std::vector<row> &t) {
  const row_adder add{t, CLASS_CMDLINE};
  add("--bootargs of 100000 bytes", {"--bootargs", std::string(100000, 'b')}, S_REFUSED,
      "Value for bootargs too long", FLASH_SAME);
  // The 513-byte and 512-byte rows bracket the bootcmd limit: 513 is refused, while 512 is stored
  // and may change only the environment.
  add("--bootcmd of 513 bytes", {"--bootcmd", std::string(513, 'c')}, S_REFUSED, "Value for bootcmd too long",
      FLASH_SAME);
  add("--bootcmd of 512 bytes", {"--bootcmd", std::string(512, 'c')}, 0, "", FLASH_ENV);
  add("-N of 100000 bytes", {"-N", std::string(100000, 'n')}, S_REFUSED, "Value for sn too long", FLASH_SAME);
  add("--pri_file of 33 bytes", {"--pri_file", std::string(33, 'f')}, S_REFUSED, "Value for bootfile too long",
      FLASH_SAME);
  // serverip has no length refusal of its own: 100000 bytes are accepted and stored.
  add("--serverip of 100000 bytes", {"--serverip", std::string(100000, '1')}, 0, "", FLASH_ENV);
  // One argument holds at most 128 KiB: three fill the environment's 256 KiB.
  add("settings beyond the environment's room",
      {"--serverip", std::string(120000, '1'), "--eth0_ip", std::string(120000, '2'), "--eth0_gw",
       std::string(30000, '3')},
      S_REFUSED, "update eth0 gateway faild.", FLASH_ENV);
  // Together with the 4095-byte row, this brackets the path length check: 5000 bytes are refused
  // by length, while 4095 bytes get as far as open.
  add("image path of 5000 bytes", {"-a", "-u", std::string(5000, 'p')}, S_REFUSED, "Image path too long",
      FLASH_SAME);
  add("image path of 4095 bytes", {"-a", "-u", std::string(4095, 'p')}, S_REFUSED, "open output imager",
      FLASH_SAME);
  add("-v 2000 times", std::vector<std::string>(2000, "-v"), 0, "Tessavon update version", FLASH_SAME);
  add("-u -u -a -a", {"-u", "-u", "-a", "-a", "GOOD"}, 0, kSuccess, FLASH_ANY);
  add("two image paths", {"-a", "-u", "GOOD", "GOOD"}, S_REFUSED, "Only one image path", FLASH_SAME);
  add("-S 2 then -S 1", {"-S", "2", "-S", "1"}, 0, "will switch to fs1", FLASH_ENV);
  add("--progress-fd twice", {"--progress-fd", "1", "--progress-fd", "2", "-a", "-u", "GOOD"}, 0, kSuccess,
      FLASH_ANY);
  // None of these is a bank number. Only "1" and "2" are accepted by the rows in this table.
  for (const char *bank : {"abc", "-1", "", "3", "0x"})
    add(std::string("-S '") + bank + "'", {"-S", bank}, S_REFUSED, "Unknown fs index", FLASH_SAME);
  // "Unknow option" is matched as the tool prints it.
  add("-S without its value", {"-S"}, S_REFUSED, "Unknow option", FLASH_SAME);
  // The values cover: not a number, negative, empty, 20 digits that overflow, a number that is not
  // an open descriptor, and trailing junk.
  for (const char *fd : {"abc", "-1", "", "99999999999999999999", "1000", "1x"})
    add(std::string("--progress-fd '") + fd + "' before an update", {"--progress-fd", fd, "-a", "-u", "GOOD"},
        S_REFUSED, "is no open descriptor", FLASH_SAME);
  add("unknown option before an update", {"--frobnicate", "-a", "-u", "GOOD"}, S_REFUSED, "Unknow option",
      FLASH_SAME);
  add("unknown short option", {"-x"}, S_REFUSED, "Unknow option", FLASH_SAME);
  add("-D abc", {"-D", "abc"}, 0, "", FLASH_ENV);
  add("-D -5", {"-D", "-5"}, 0, "", FLASH_ENV);
  add("--serverip empty", {"--serverip", ""}, 0, "", FLASH_ENV);
  // The value holds a line end followed by text shaped like another variable. The row expects
  // success and allows only the environment to change.
  add("--serverip with a line end", {"--serverip", "1.2.3.4\nbootcmd=reset"}, 0, "", FLASH_ENV);
  // Values that are not numbers are accepted, yet no flash changes.
  add("--auto_boot and --pri_addr not numbers", {"--auto_boot", "zz", "--pri_addr", "-1"}, 0, "", FLASH_SAME);
  add("--check without an image", {"--check"}, S_REFUSED, "open output imager", FLASH_SAME);
  add("-u with --check", {"-u", "--check", "GOOD"}, 0, "the update would go ahead", FLASH_SAME);
  add("empty image path", {"-a", "-u", ""}, S_REFUSED, "open output imager", FLASH_SAME);
  // Everything after "--" is taken as the path, so "-x" is opened as a file.
  add("image path after --", {"-a", "-u", "--", "-x"}, S_REFUSED, "open output imager", FLASH_SAME);
  add("--show --json --show", {"--show", "--json", "--show"}, 0, "\"running_bank\"", FLASH_SAME);
  add("--progress-fd of standard input", {"--progress-fd", "0", "-a", "-u", "GOOD"}, 0, kSuccess, FLASH_ANY);
  add("--mark-good twice", {"--mark-good", "--mark-good"}, 0, "", FLASH_SAME);
}

void env_rows(std::vector<row> &t) {
  const row_adder add{t, CLASS_ENV};
  // A whole area of 'A' with no NUL anywhere in it.
  const std::string area(ENV_IMAGE - 5, 'A');
  add("no terminator anywhere, --show", env_raw(area), {"--show"}, 0, "", FLASH_SAME);
  add("no terminator anywhere, update", env_raw(area), kGood, S_WRONG_LINE, "CPU not match firmware", FLASH_SAME);
  // used counts each variable and its NUL. The new one adds 3 bytes for "zz=" plus ENV_IMAGE − 5 −
  // used − 3 bytes of 'z', so the list ends at exactly ENV_IMAGE − 5 with no room for a
  // terminator.
  const setup_fn last_open = env_edit([](env_list &e) {
    size_t used = 0;
    for (const std::string &s : e) used += s.size() + 1;
    e.push_back("zz=" + std::string(ENV_IMAGE - 5 - used - 3, 'z'));  // no NUL after it, none after the list
  });
  add("last variable unterminated, --show", last_open, {"--show"}, 0, "", FLASH_SAME);
  // No room for the new records: the first one written is not stored.
  add("last variable unterminated, update", last_open, kGood, 0x111, "set firmware info  faild!", FLASH_ANY);
  add("serverip of 200000 bytes, update", env_set("serverip", std::string(200000, '9')), kGood, 0, kSuccess,
      FLASH_ANY);
  // A bank left incomplete by a failed update: -S to it is refused, -S to
  // the other bank and an update of it still run.
  add("bank 2 marked incomplete, -S 2", env_set("upfw_incomplete", "2"), {"-S", "2"}, S_REFUSED, "Bank 2 is incomplete",
      FLASH_SAME);
  add("bank 2 marked incomplete, -S 1", env_set("upfw_incomplete", "2"), {"-S", "1"}, 0, "will switch to fs1",
      FLASH_ENV);
  add("bank 2 marked incomplete, update", env_set("upfw_incomplete", "2"), kGood, 0, kSuccess, FLASH_ANY);
  // Each of these boot settings is refused with status 252 before any flash changes.
  add("bootargs of 600 bytes", env_set("bootargs", "ubi.mtd=fs1 " + std::string(600, 'x')), kGood, S_BOOT_SETTINGS,
      "bootargs is too long!", FLASH_SAME);
  add("bootcmd of 600 bytes", env_set("bootcmd", "nand read 0 ker1 0;" + std::string(600, 'x')), kGood,
      S_BOOT_SETTINGS, "bootcmd is too long!", FLASH_SAME);
  add("bootargs without a file system", env_set("bootargs", "console=ttyAMA0 root=/dev/nfs nfsroot=x"), kGood,
      S_BOOT_SETTINGS, "bootargs not find fs, maybe NFS!", FLASH_SAME);
  add("bootcmd without a kernel", env_set("bootcmd", "bootm 0x42000000"), kGood, S_BOOT_SETTINGS, "bootcmd is null",
      FLASH_SAME);
  add("bootargs naming fs2 on bank 1", env_set("bootargs", "ubi.mtd=fs2 root=ubi0:rootfs"), kGood, S_NO_FS,
      "current fs mismatch", FLASH_SAME);
  // The row expects the first of two bootargs definitions to be the one that is read.
  add("bootargs twice, fs2 first", env_edit([](env_list &e) { e.insert(e.begin(), "bootargs=ubi.mtd=fs2"); }), kGood,
      S_NO_FS, "current fs mismatch", FLASH_SAME);
  // A record size of 4294967295 bytes shows as 4194303 K, the same figure as the image header row.
  add("ker1 record of 4 GiB, -v", env_set("ker1", record("ker1", "0x2d070050", "4294967295", "0x07e8010f")), {"-v"},
      0, "4194303 K", FLASH_SAME);
  add("ker1 record of 4 GiB, update", env_set("ker1", record("ker1", "0x2d070050", "4294967295", "0x07e8010f")),
      kGood, 0, kSuccess, FLASH_ANY);
  add("uboot record past its partition, update",
      env_set("uboot", record("uboot", "0x2d070501", "2147483647", "0x07e8010f")), kGood, 0, kSuccess, FLASH_ANY);
  add("fs1 record with a garbage version", env_set("fs1", record("fs1", "zz", "1", "1")), kGood, S_WRONG_LINE,
      "CPU not match firmware", FLASH_SAME);
  add("fs1 record dated 0xFFFFFFFF", env_set("fs1", record("fs1", "0x2d070050", "131072", "0xffffffff")), kGood,
      S_TOO_OLD, "The time of update_firmware", FLASH_SAME);
  add("fs1 record without fields", env_set("fs1", "garbage"), kGood, S_WRONG_LINE, "CPU not match firmware",
      FLASH_SAME);
  add("record name of 100 bytes, -v",
      env_set("ker1", record(std::string(100, 'k'), "0x2d070050", "65536", "0x07e8010f")), {"-v"}, 0,
      "version = 45.7.0.80", FLASH_SAME);
  add("record numbers of 100 digits, --show",
      env_set("ker1", record("ker1", std::string(100, '9'), std::string(100, '9'), std::string(100, '9'))), {"--show"},
      0, "", FLASH_SAME);
  // Inserts after the first two variables, so the list must already hold at least two.
  add("empty name and no '=', --show", env_edit([](env_list &e) { e.insert(e.begin() + 2, {"=v", "novalue"}); }),
      {"--show"}, 0, "novalue", FLASH_SAME);
  const std::string no_ai = "Firmware Update AI Failed!";
  // A 1000-byte code leaves flash untouched. The 3-byte and high-byte codes below are stored
  // again, so they allow environment changes.
  add("chipinfo of 1000 bytes, update", env_set("chipinfo", std::string(1000, '4')), kGood, S_REFUSED, no_ai,
      FLASH_SAME);
  // A code that does not mark an AI-capable model is stored again on every run.
  add("chipinfo of 3 bytes, update", env_set("chipinfo", "TSV"), kGood, S_REFUSED, no_ai, FLASH_ENV);
  add("chipinfo of high bytes, update", env_set("chipinfo", std::string(32, '\xe9')), kGood, S_REFUSED, no_ai,
      FLASH_ENV);
  // Sets the three variables one after another through nested both calls.
  const setup_fn odd_counting = both(env_set("upgrade_available", "1"),
                                     both(env_set("bootcount", "abc"), env_set("bootlimit", "-1")));
  add("bootcount not a number, --mark-good", odd_counting, {"--mark-good"}, 0, "", FLASH_ENV);
  add("bootcount of 30 digits, --show",
      both(env_set("bootcount", std::string(30, '9')), env_set("bootlimit", "3")), {"--show"}, 0, "", FLASH_SAME);
  add("altbootcmd of 100000 bytes, update",
      both(env_set("altbootcmd", std::string(100000, 'r')), env_set("bootlimit", "3")), kGood, 0, kSuccess, FLASH_ANY);
  // An empty environment refuses the update, yet -S 2 still runs and may write the environment.
  add("no variables at all, update", env_raw(""), kGood, S_WRONG_LINE, "CPU not match firmware", FLASH_SAME);
  add("no variables at all, -S 2", env_raw(""), {"-S", "2"}, 0, "", FLASH_ENV);
  add("names of binary bytes, --show", env_edit([](env_list &e) { e.push_back("\x01\x1b[2J\xff=\x7f"); }),
      {"--show"}, 0, "", FLASH_SAME);
  add("10000 small variables, update", env_edit([](env_list &e) {
        for (int i = 0; i < 10000; i++) e.push_back("v" + std::to_string(i) + "=1");
      }),
      kGood, 0, kSuccess, FLASH_ANY);
  // Flips the lowest bit of the first byte in each copy, which breaks both copies' CRCs.
  add("both copies with bad CRCs, update", [](const case_files &c) {
    std::string dev = ts::read_file(c.root + "/dev/mtd1");
    dev[0] = static_cast<char>(dev[0] ^ 1);
    put(c.root + "/dev/mtd1", dev);
    dev = ts::read_file(c.root + "/dev/mtd2");
    dev[0] = static_cast<char>(dev[0] ^ 1);
    put(c.root + "/dev/mtd2", dev);
  }, kGood, S_WRONG_LINE, "CPU not match firmware", FLASH_SAME);
}

// The kernel's texts: /proc/cmdline, /proc/mtd, /proc/mounts.
void camera_file_rows(std::vector<row> &t) {
  const row_adder add{t, CLASS_CAMERA_FILE};
  // Without the running bank in /proc/cmdline the run refuses before writing.
  const std::pair<const char *, setup_fn> cmdlines[] = {
      {"missing", cam_remove("proc/cmdline")},
      {"empty", cam_file("proc/cmdline", "")},
      {"of 1 MiB without fs", cam_file("proc/cmdline", std::string(1 << 20, 'c'))},
      {"naming fs9", cam_file("proc/cmdline", "ubi.mtd=fs9 root=ubi0:rootfs\n")},
      {"with NUL bytes", cam_file("proc/cmdline", std::string("ubi.mtd=\0fs1\0\n", 14))},
  };
  // Every cmdline variant expects the same refusal. The NUL variant's length of 14 keeps its
  // embedded NULs: 8 + 1 + 3 + 1 + 1.
  for (const auto &c : cmdlines)
    add(std::string("/proc/cmdline ") + c.first, c.second, kGood, S_NO_FS, "current fs mismatch", FLASH_SAME);
  // A partition /proc/mtd does not list gets the device "/dev/": the first
  // slot's open fails before anything is written.
  std::string many = "dev:    size   erasesize  name\n";
  // 20000 partitions, each 0x20000 bytes, named x0 to x19999.
  for (int i = 0; i < 20000; i++)
    many += "mtd" + std::to_string(i) + ": 00020000 00020000 \"x" + std::to_string(i) + "\"\n";
  const std::pair<const char *, setup_fn> mtd_lists[] = {
      {"missing", cam_remove("proc/mtd")},
      {"empty", cam_file("proc/mtd", "")},
      {"random bytes", cam_file("proc/mtd", noise(4096, 7))},
      {"name without its closing quote",
       cam_file("proc/mtd", "dev:    size   erasesize  name\nmtd4: 00100000 00020000 \"ker2\n")},
      {"of 20000 lines", cam_file("proc/mtd", many)},
  };
  // Each list expects 0x902, the boot loader slot's open failure; its low 8 bits are 2.
  for (const auto &m : mtd_lists)
    add(std::string("/proc/mtd ") + m.first, m.second, kGood, S_OPEN_FAILED, "open flash", FLASH_SAME);
  // Another run holds the lock: what would change the camera is refused
  // before reading anything, what only reads runs.
  const char *const busy = "Another update is running";
  add("lock held by another run: -a -u", cam_locked(), kGood, S_BUSY, busy, FLASH_SAME);
  add("lock held by another run: -D 3", cam_locked(), {"-D", "3"}, S_BUSY, busy, FLASH_SAME);
  add("lock held by another run: --mark-good", cam_locked(), {"--mark-good"}, S_BUSY, busy, FLASH_SAME);
  // --show only reads, so it runs while the lock is held.
  add("lock held by another run: --show", cam_locked(), {"--show"}, 0, "bootargs=", FLASH_SAME);
  // A missing /proc/mounts, or one made of a single 1 MiB line, does not stop the install.
  add("/proc/mounts missing", cam_remove("proc/mounts"), kGood, 0, kSuccess, FLASH_ANY);
  add("/proc/mounts one line of 1 MiB", cam_file("proc/mounts", std::string(1 << 20, 'm')), kGood, 0, kSuccess,
      FLASH_ANY);
}

// The product code, the AI and sensor markers, the PHY, the partitions and
// the folders the update writes to.
void camera_device_rows(std::vector<row> &t) {
  const row_adder add{t, CLASS_CAMERA_FILE};
  // With chipinfo gone, the gate has to work out the code from the EEPROM file.
  const setup_fn no_chipinfo = env_drop("chipinfo");
  // The gate stores the code it worked out (the fallback code without an
  // EEPROM) before its AI rule refuses the image.
  add("EEPROM missing", both(no_chipinfo, cam_remove("dev/i2c-2")), kGood, S_REFUSED, "Firmware Update AI Failed!",
      FLASH_ENV);
  add("EEPROM empty", both(no_chipinfo, cam_file("dev/i2c-2", "")), kGood, S_REFUSED, "Firmware Update AI Failed!",
      FLASH_ENV);
  add("EEPROM of 0xFF bytes", both(no_chipinfo, cam_file("dev/i2c-2", std::string(256, '\xff'))), kGood, S_REFUSED,
      "Firmware Update AI Failed!", FLASH_ENV);
  // --check stores nothing, so it keeps flash the same, unlike the update rows around it that
  // allow environment changes.
  add("EEPROM of random bytes, --check", both(no_chipinfo, cam_file("dev/i2c-2", noise(256, 5))), {"--check", "GOOD"},
      S_REFUSED, "Firmware Update AI Failed!", FLASH_SAME);
  // The values cover: not a number, negative, 20 digits that overflow, and a plain number. Each
  // still installs.
  for (const char *ai : {"abc", "-5", "99999999999999999999", "64"})
    add(std::string("/tmp/ai_type '") + ai + "'", cam_file("tmp/ai_type", ai), kGood, 0, kSuccess, FLASH_ANY);
  add("/tmp/ai_type of 100000 bytes", cam_file("tmp/ai_type", std::string(100000, '7')), kGood, 0, kSuccess,
      FLASH_ANY);
  add("/tmp/sensor_type of 100000 bytes", cam_file("tmp/sensor_type", std::string(100000, 's')), kGood, 0, kSuccess,
      FLASH_ANY);
  // A FIFO in place of a marker file reads as empty; it held the tool for ever.
  auto fifo = [](const std::string &rel) -> setup_fn {
    // The existing file is removed first, because mkfifo fails if the path exists. unlink's result
    // is ignored for when nothing is there.
    return [rel](const case_files &c) {
      const std::string path = c.root + "/" + rel;
      unlink(path.c_str());
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
    };
  };
  add("/tmp/ai_type a FIFO", fifo("tmp/ai_type"), kGood, 0, kSuccess, FLASH_ANY);
  add("/tmp/sensor_type a FIFO", fifo("tmp/sensor_type"), kGood, 0, kSuccess, FLASH_ANY);
  add("/tmp/sensor_type a FIFO, --check", fifo("tmp/sensor_type"), {"--check", "GOOD"}, 0, "the update would go ahead",
      FLASH_SAME);
  add("EEPROM a FIFO", both(no_chipinfo, fifo("dev/i2c-2")), kGood, S_REFUSED, "Firmware Update AI Failed!",
      FLASH_ENV);
  // A directory at the result log's path does not stop the install.
  add("result log a directory", [](const case_files &c) {
    ASSERT_EQ(mkdir((c.root + "/mnt/nand/upfw.log").c_str(), 0755), 0);
  }, kGood, 0, kSuccess, FLASH_ANY);
  add("progress log a FIFO", fifo("mnt/nand/upfw_prog.log"), kGood, 0, kSuccess, FLASH_ANY);
  add("/dev/shm/update a directory", [](const case_files &c) {
    const std::string path = c.root + "/dev/shm/update";
    unlink(path.c_str());  // the command extracted when the camera was made
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }, kGood, S_REFUSED, "open output imager: Is a directory\nwrite /dev/shm/update faild\n", FLASH_SAME);
  // Both MDIO rows still install.
  add("MDIO that never finishes", cam_file("sim/mdio", "ready=0\nfinish=0\n"), kGood, 0, kSuccess, FLASH_ANY);
  add("MDIO of garbage", cam_file("sim/mdio", noise(300, 3)), kGood, 0, kSuccess, FLASH_ANY);
  add("/dev/mem missing", cam_remove("dev/mem"), kGood, 0, kSuccess, FLASH_ANY);
  // The boot loader, first in the write order, is written before the
  // kernel's partition fails; a payload that cannot fit stops the run first.
  for (const char *size : {"0", "abc", "3", "4294967296"}) {
    // The sizes are: zero, not a number, a size below one page, and 2^32, which needs more than 32
    // bits. All stop at the kernel's geometry check with status 0xA04.
    add(std::string("ker2 erasesize '") + size + "'", cam_file("sys/class/mtd/mtd4/erasesize", size), kGood,
        S_KER_GEOMETRY, "Unknown flash (not normal NAND)", FLASH_ANY);
    add(std::string("ker2 writesize '") + size + "'", cam_file("sys/class/mtd/mtd4/writesize", size), kGood,
        S_KER_GEOMETRY, "Unknown flash (not normal NAND)", FLASH_ANY);
  }
  // The size check comes before any write, so flash stays the same. The every-block-bad row below
  // ends the same way.
  add("ker2 of 0 bytes", cam_file("dev/mtd4", ""), kGood, S_KER_NO_FIT, "does not fit into device", FLASH_SAME);
  add("ker2 missing", cam_remove("dev/mtd4"), kGood, S_KER_OPEN, "open flash: No such file", FLASH_ANY);
  add("ker2 a ROM", cam_file("sys/class/mtd/mtd4/type", "rom"), kGood, S_KER_ERASE, "Fail on erase mtd device!",
      FLASH_ANY);
  // All eight of the partition's blocks are listed as bad.
  add("ker2 every block bad", cam_file("sys/class/mtd/mtd4/sim_bad_blocks", "0 1 2 3 4 5 6 7"), kGood, S_KER_NO_FIT,
      "does not fit into device", FLASH_SAME);
  add("/mnt/nand missing", cam_remove("mnt/nand"), kGood, 0, kSuccess, FLASH_ANY);
  // Writing out the command fails with status 255 before flash is touched.
  add("/dev/shm missing", cam_remove("dev/shm"), kGood, S_REFUSED, "write /dev/shm/update faild", FLASH_SAME);
  // The expected message names both copies, mtd1 and mtd2.
  add("env1 missing, update", cam_remove("dev/mtd1"), kGood, S_BOOT_SETTINGS,
      "The boot environment (/dev/mtd1, /dev/mtd2) could not be loaded: no partition table", FLASH_SAME);
  // --show still succeeds with a zero erase size on env1.
  add("env1 erasesize 0, --show", cam_file("sys/class/mtd/mtd1/erasesize", "0"), {"--show"}, 0, "", FLASH_SAME);
}

// The key store, /etc/upfw/keys: any *.pub entry turns signing on, and an
// entry that cannot serve as a key never lets an unsigned image through.
// GOOD is not signed, so every row is refused before the gate.
void key_store_rows(std::vector<row> &t) {
  const row_adder add{t, CLASS_CAMERA_FILE};
  // The key line is 20 bytes of prefix plus 64 '0' digits plus a newline, 85 bytes in all.
  // substr(0, 84) drops only the newline.
  const std::string key = "upfw-ed25519-public " + std::string(64, '0') + "\n";  // parses as a key
  // Runs make on the path inside the camera's keys folder and asserts that it returned 0.
  auto entry = [](const std::string &rel, std::function<int(const char *)> make) -> setup_fn {
    return [rel, make](const case_files &c) {
      const std::string path = c.root + "/etc/upfw/keys/" + rel;
      ASSERT_EQ(make(path.c_str()), 0) << path;
    };
  };
  // Changes the mode of a path under the camera root.
  auto mode = [](const std::string &rel, mode_t m) -> setup_fn {
    return [rel, m](const case_files &c) { ASSERT_EQ(chmod((c.root + "/" + rel).c_str(), m), 0) << rel; };
  };
  // The same FIFO entry is used by four rows, each with a different job.
  const setup_fn fifo = entry("x.pub", [](const char *p) { return mkfifo(p, 0644); });
  // The expected message names x.pub as the entry it left out.
  const std::string no_key = "no usable key in the key store /etc/upfw/keys (left out: x.pub)";
  add("key store: a Windows line end", cam_file("etc/upfw/keys/x.pub", key.substr(0, 84) + "\r\n"), kGood,
      S_NOT_SIGNED, no_key, FLASH_SAME);
  add("key store: an empty file", cam_file("etc/upfw/keys/x.pub", ""), kGood, S_NOT_SIGNED, no_key, FLASH_SAME);
  add("key store: a dangling link", entry("x.pub", [](const char *p) { return symlink("gone", p); }), kGood,
      S_NOT_SIGNED, no_key, FLASH_SAME);
  add("key store: a directory x.pub", entry("x.pub", [](const char *p) { return mkdir(p, 0755); }), kGood,
      S_NOT_SIGNED, no_key, FLASH_SAME);
  add("key store: a FIFO", fifo, kGood, S_NOT_SIGNED, no_key, FLASH_SAME);
  add("key store: a FIFO, -l", fifo, {"-l", "GOOD"}, 0, "Signature: not checked", FLASH_SAME);
  add("key store: a FIFO, --check", fifo, {"--check", "GOOD"}, S_NOT_SIGNED, no_key, FLASH_SAME);
  add("key store: a FIFO, --show --json", fifo, {"--show", "--json"}, 0, "\"key_store_refuses\"", FLASH_SAME);
  // Mode 0664 leaves the key file writable by its group.
  add("key store: a group-writable key", both(cam_file("etc/upfw/keys/x.pub", key), mode("etc/upfw/keys/x.pub", 0664)),
      kGood, S_NOT_SIGNED, "key /etc/upfw/keys/x.pub is writable by group or others", FLASH_SAME);
  // A world-writable folder is refused when it holds a key. The empty one in the next row
  // installs.
  add("key store: world-writable, with a key", both(cam_file("etc/upfw/keys/x.pub", key), mode("etc/upfw/keys", 0777)),
      kGood, S_NOT_SIGNED, "key store /etc/upfw/keys is writable by group or others", FLASH_SAME);
  add("key store: world-writable and empty", mode("etc/upfw/keys", 0777), kGood, 0, kSuccess, FLASH_ANY);
  // The folder is removed and a key file is written at its path.
  add("key store: a key file in its place", both(cam_remove("etc/upfw/keys"), cam_file("etc/upfw/keys", key)), kGood,
      S_NOT_SIGNED, "key store /etc/upfw/keys is not a directory", FLASH_SAME);
}

}  // namespace catalogue
