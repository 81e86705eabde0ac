// The simulated flash behaves as raw NAND and NOR do, and every operation
// shows in the trace.
#include "sim/sim_test_support.h"

#include <functional>
#include <sys/wait.h>

namespace {

using simtest::k_block;
using simtest::k_page;

class SimFlash : public simtest::SimCamera {};

TEST_F(SimFlash, NandWriteOnlyClearsBitsAndIsTraced) {
  int fd = plat_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(fd, 0);
  std::string a(k_page, '\xf0'), b(k_page, '\x3c');
  ASSERT_EQ(plat_pwrite(fd, a.data(), a.size(), k_page), static_cast<ssize_t>(k_page));
  ASSERT_EQ(plat_pwrite(fd, b.data(), b.size(), k_page), static_cast<ssize_t>(k_page));
  // The positional-free write programs at the descriptor's position and moves it.
  ASSERT_EQ(plat_lseek(fd, 2 * k_page, SEEK_SET), static_cast<off_t>(2 * k_page));
  ASSERT_EQ(plat_write(fd, b.data(), b.size()), static_cast<ssize_t>(k_page));
  EXPECT_EQ(plat_lseek(fd, 0, SEEK_CUR), static_cast<off_t>(3 * k_page));
  char back[k_page];
  ASSERT_EQ(plat_pread(fd, back, sizeof back, k_page), static_cast<ssize_t>(k_page));
  EXPECT_EQ(std::string(back, sizeof back), std::string(k_page, '\x30'));
  ASSERT_EQ(plat_close(fd), 0);

  std::string f = flash(0);
  EXPECT_EQ(f.substr(0, k_page), std::string(k_page, '\xff'));
  EXPECT_EQ(f.substr(2 * k_page, k_page), b);
  EXPECT_EQ(f.substr(3 * k_page), std::string(f.size() - 3 * k_page, '\xff'));
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "open /dev/mtd0 rw",
                         "write /dev/mtd0 0x00000800 2048",
                         "write /dev/mtd0 0x00000800 2048",
                         "write /dev/mtd0 0x00001000 2048",
                         "read /dev/mtd0 0x00000800 2048",
                         "close /dev/mtd0",
                     }));
}

TEST_F(SimFlash, NandWriteNeedsWholePagesInsideTheDevice) {
  const uint32_t size = k_block * simtest::k_blocks;
  struct {
    uint64_t offset;
    size_t count;
    int err;  // 0: written
  } cases[] = {
      {0, k_page, 0},
      {k_page, 3 * k_page, 0},
      {1, k_page, EINVAL},
      {k_page, 100, EINVAL},
      {0, k_page + 1, EINVAL},
      {size, k_page, ENOSPC},
  };
  int fd = plat_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(fd, 0);
  std::string zeros(4 * k_page, '\0');
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    SCOPED_TRACE(c.count);
    fill_flash(0, '\xff');
    errno = 0;
    ssize_t r = plat_pwrite(fd, zeros.data(), c.count, static_cast<off_t>(c.offset));
    std::string f = flash(0);
    if (c.err == 0) {
      EXPECT_EQ(r, static_cast<ssize_t>(c.count));
      EXPECT_EQ(f.substr(c.offset, c.count), std::string(c.count, '\0'));
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(f, std::string(size, '\xff'));  // nothing programmed
    }
  }
  plat_close(fd);
  EXPECT_TRUE(traced("write /dev/mtd0 0x00000001 2048 failed EINVAL"));
  EXPECT_TRUE(traced("write /dev/mtd0 0x00100000 2048 failed ENOSPC"));
}

TEST_F(SimFlash, NorTakesAnyOffsetAndKnowsNoBadBlocks) {
  set_bad(1, "0 1\n");
  int fd = plat_open("/dev/mtd1", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plat_pwrite(fd, "\x0f\xf0\x00", 3, 5), 3);
  ASSERT_EQ(plat_pwrite(fd, "\x3c\x3c\x3c", 3, 5), 3);
  EXPECT_EQ(flash(1).substr(4, 5), std::string("\xff\x0c\x30\x00\xff", 5));
  EXPECT_EQ(plat_mtd_getbadblock(fd, 0), 0);
  EXPECT_EQ(plat_mtd_erase(fd, 0, 64 * 1024), 0);
  EXPECT_EQ(flash(1).substr(0, 16), std::string(16, '\xff'));
  plat_close(fd);
}

TEST_F(SimFlash, BadBlocksRefuseEraseAndWriteAndAreReadAfresh) {
  fill_flash(0, '\0');
  int fd = plat_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat_mtd_getbadblock(fd, 2 * k_block), 0);
  set_bad(0, "5\n2");  // marked while the device is open
  EXPECT_EQ(plat_mtd_getbadblock(fd, 2 * k_block), 1);
  EXPECT_EQ(plat_mtd_getbadblock(fd, 2 * k_block + k_page), 1);  // any offset inside the block
  EXPECT_EQ(plat_mtd_getbadblock(fd, 3 * k_block), 0);

  std::string page(k_page, '\0');
  errno = 0;
  EXPECT_EQ(plat_pwrite(fd, page.data(), page.size(), 2 * k_block), -1);
  EXPECT_EQ(errno, EIO);
  // An erase over blocks 1 to 3 erases block 1 and stops at the bad block.
  errno = 0;
  EXPECT_EQ(plat_mtd_erase(fd, k_block, 3 * k_block), -1);
  EXPECT_EQ(errno, EIO);
  std::string f = flash(0);
  EXPECT_EQ(f.substr(k_block, k_block), std::string(k_block, '\xff'));
  EXPECT_EQ(f.substr(2 * k_block, 2 * k_block), std::string(2 * k_block, '\0'));

  // The kernel refuses a query at or past the device end.
  errno = 0;
  EXPECT_LT(plat_mtd_getbadblock(fd, simtest::k_blocks * k_block), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_LT(plat_mtd_getbadblock(fd, -1), 0);
  plat_close(fd);

  EXPECT_TRUE(traced("badblock /dev/mtd0 0x00040000 0"));
  EXPECT_TRUE(traced("badblock /dev/mtd0 0x00040000 1"));
  EXPECT_TRUE(traced("write /dev/mtd0 0x00040000 2048 failed EIO"));
  EXPECT_TRUE(traced("erase /dev/mtd0 0x00020000 0x00060000 failed EIO"));
  EXPECT_TRUE(traced("badblock /dev/mtd0 0x00100000 failed EINVAL"));
}

// A call that succeeds leaves the error number alone, as a system call does,
// although the sim looks for files that are missing here (the bad-block
// list, the power-cut count, the fault list). The tool's error reports show
// the error number of the last call that failed, so what the sim does
// behind a call must not show in them.
TEST_F(SimFlash, SuccessfulCallsKeepTheErrorNumber) {
  errno = EACCES;
  int fd = plat_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(fd, 0);
  std::string page(k_page, '\0');
  char back[k_page];
  plat_mtd_info info{};
  EXPECT_EQ(plat_mtd_getinfo(fd, &info), 0);
  EXPECT_EQ(plat_mtd_getbadblock(fd, k_block), 0);
  EXPECT_EQ(plat_mtd_erase(fd, k_block, k_block), 0);
  EXPECT_EQ(plat_pwrite(fd, page.data(), page.size(), k_block), static_cast<ssize_t>(k_page));
  EXPECT_EQ(plat_pread(fd, back, sizeof back, k_block), static_cast<ssize_t>(k_page));
  EXPECT_EQ(plat_mtd_lock(fd, 0, k_block), 0);
  EXPECT_EQ(plat_close(fd), 0);
  EXPECT_EQ(errno, EACCES);
  // A failing call still sets its own.
  EXPECT_LT(plat_open("/dev/mtd9", O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimFlash, EraseSetsWholeBlocksToFF) {
  fill_flash(0, '\0');
  int fd = plat_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat_mtd_unlock(fd, k_block, 2 * k_block), 0);
  ASSERT_EQ(plat_mtd_erase(fd, k_block, 2 * k_block), 0);
  EXPECT_EQ(plat_mtd_lock(fd, k_block, 2 * k_block), 0);
  for (uint32_t bad_start : {1u, k_page}) {
    errno = 0;
    EXPECT_EQ(plat_mtd_erase(fd, bad_start, k_block), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(plat_mtd_erase(fd, 7 * k_block, 2 * k_block), -1);  // past the end
  EXPECT_EQ(errno, EINVAL);
  plat_close(fd);
  std::string f = flash(0);
  EXPECT_EQ(f.substr(0, k_block), std::string(k_block, '\0'));
  EXPECT_EQ(f.substr(k_block, 2 * k_block), std::string(2 * k_block, '\xff'));
  EXPECT_EQ(f.substr(3 * k_block), std::string(5 * k_block, '\0'));
  EXPECT_TRUE(traced("erase /dev/mtd0 0x00020000 0x00040000"));
  EXPECT_TRUE(traced("erase /dev/mtd0 0x00000001 0x00020000 failed EINVAL"));
}

TEST_F(SimFlash, GetInfoAnswersFromTheFilesOfTheMoment) {
  struct {
    const char *word;
    int type;
  } types[] = {{"nand", 4}, {"nor", 3}, {"mlc-nand", 8}, {"ram", 1}, {"rom", 2}, {"absent", 0}};
  int fd = plat_open("/dev/mtd0", O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const auto &t : types) {
    simtest::write_file(root + "/sys/class/mtd/mtd0/type", std::string(t.word) + "\n");
    plat_mtd_info info{};
    ASSERT_EQ(plat_mtd_getinfo(fd, &info), 0) << t.word;
    EXPECT_EQ(info.type, t.type) << t.word;
  }
  simtest::write_file(root + "/sys/class/mtd/mtd0/writesize", "4096\n");
  simtest::write_file(root + "/sys/class/mtd/mtd0/oobsize", "200");
  plat_mtd_info info{};
  ASSERT_EQ(plat_mtd_getinfo(fd, &info), 0);
  EXPECT_EQ(info.size, k_block * simtest::k_blocks);
  EXPECT_EQ(info.erasesize, k_block);
  EXPECT_EQ(info.writesize, 4096u);
  EXPECT_EQ(info.oobsize, 200u);

  unlink((root + "/sys/class/mtd/mtd0/type").c_str());
  errno = 0;
  EXPECT_EQ(plat_mtd_getinfo(fd, &info), -1);
  EXPECT_EQ(errno, ENOTTY);
  plat_close(fd);
  EXPECT_TRUE(traced("open /dev/mtd0 ro"));
  EXPECT_TRUE(traced("getinfo /dev/mtd0 failed ENOTTY"));
}

TEST_F(SimFlash, ChangesToTheCameraFilesAreSeenByTheNextOperation) {
  const std::string sys = root + "/sys/class/mtd/mtd0";
  int fd = plat_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat_mtd_getbadblock(fd, k_block), 0);
  // The device grown and shrunk in place by path, as truncate(1) -s or a
  // script's os.truncate does: the next MEMGETINFO answers the new length.
  // A page write into the last block of the grown device is taken, and one
  // past the end of the shrunk device is refused, without a MEMGETINFO first.
  const std::string page(k_page, '\0');
  const off_t grown_last = static_cast<off_t>(simtest::k_blocks + 1) * k_block;
  ASSERT_EQ(truncate((root + "/dev/mtd0").c_str(), static_cast<off_t>(simtest::k_blocks + 2) * k_block), 0);
  EXPECT_EQ(plat_pwrite(fd, page.data(), page.size(), grown_last), static_cast<ssize_t>(k_page));
  ASSERT_EQ(truncate((root + "/dev/mtd0").c_str(), static_cast<off_t>(simtest::k_blocks) * k_block), 0);
  errno = 0;
  EXPECT_EQ(plat_pwrite(fd, page.data(), page.size(), grown_last), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(flash(0).size(), static_cast<size_t>(simtest::k_blocks) * k_block);
  for (uint32_t blocks : {simtest::k_blocks + 2, simtest::k_blocks}) {
    ASSERT_EQ(truncate((root + "/dev/mtd0").c_str(), static_cast<off_t>(blocks) * k_block), 0);
    plat_mtd_info info{};
    ASSERT_EQ(plat_mtd_getinfo(fd, &info), 0);
    EXPECT_EQ(info.size, blocks * k_block);
  }
  // Rewritten in place.
  set_bad(0, "1");
  EXPECT_EQ(plat_mtd_getbadblock(fd, k_block), 1);
  // Replaced by a renamed file.
  simtest::write_file(sys + "/bad.new", "3");
  ASSERT_EQ(rename((sys + "/bad.new").c_str(), (sys + "/sim_bad_blocks").c_str()), 0);
  EXPECT_EQ(plat_mtd_getbadblock(fd, k_block), 0);
  EXPECT_EQ(plat_mtd_getbadblock(fd, 3 * k_block), 1);
  // The whole folder made anew, twice (the second time nothing watches it).
  for (const char *writesize : {"4096", "512"}) {
    simtest::remove_tree(sys);
    add_mtd_files(0, "nand", k_block, static_cast<uint32_t>(atoi(writesize)), 16);
    plat_mtd_info info{};
    ASSERT_EQ(plat_mtd_getinfo(fd, &info), 0);
    EXPECT_EQ(info.writesize, static_cast<uint32_t>(atoi(writesize)));
    EXPECT_EQ(plat_mtd_getbadblock(fd, 3 * k_block), 0);
  }
  // A power-cut count that appears while the tool runs is obeyed (here it
  // only counts down, so that this process lives on).
  ASSERT_EQ(plat_pwrite(fd, page.data(), k_page / 4, 0), static_cast<ssize_t>(k_page / 4));
  simtest::write_file(root + "/sim/power_cut_after", "5");
  ASSERT_EQ(plat_pwrite(fd, page.data(), k_page / 4, 0), static_cast<ssize_t>(k_page / 4));
  EXPECT_EQ(simtest::read_file(root + "/sim/power_cut_after"), "4\n");
  plat_close(fd);
}

// A page written into flash that the descriptor knows erased skips the
// read of the old page; whatever changed the file behind that descriptor
// since must still be ANDed in (or refuse the write, for a file cut
// shorter), whether the other writer has closed the file or still holds
// it open, in this process or another.
TEST_F(SimFlash, WritesIntoKnownErasedFlashSeeChangesMadeBehindTheDescriptor) {
  const off_t first = k_block, later = k_block + 3 * k_page;  // the same erase block
  const std::string low(k_page, '\x0f'), high(k_page, '\xf0');
  const std::string dev = root + "/dev/mtd0";
  int held = -1;        // a writer's descriptor that stays open past the check
  pid_t holder = -1;    // a process that holds the device open past the check
  int holder_go = -1;   // closing it lets that process end
  auto hold = [&](const std::string &path) { held = open(path.c_str(), O_WRONLY); };
  auto write_low = [&](int fd) { ASSERT_EQ(pwrite(fd, low.data(), low.size(), later), static_cast<ssize_t>(k_page)); };
  // A child that writes `low` through its own descriptor, then either ends
  // or waits (device still open) until holder_go is closed.
  auto child_writes = [&](bool stays) {
    int done[2], go[2];
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(dev.c_str(), O_WRONLY);
      char c = fd >= 0 && pwrite(fd, low.data(), low.size(), later) == static_cast<ssize_t>(k_page) ? 'w' : 'x';
      if (write(done[1], &c, 1) != 1 || !stays) _exit(0);
      close(go[1]);
      (void)!read(go[0], &c, 1);
      _exit(0);
    }
    close(done[1]);
    close(go[0]);
    char c = 0;
    EXPECT_EQ(read(done[0], &c, 1), 1);
    EXPECT_EQ(c, 'w');
    close(done[0]);
    holder = pid;
    holder_go = go[1];
    if (!stays) {
      close(holder_go);
      waitpid(holder, nullptr, 0);
      holder = -1;
    }
  };
  struct {
    const char *name;
    std::function<void()> before;  // runs before the descriptor is opened, may be empty
    std::function<void()> change;  // writes `low` at `later` behind the descriptor
    int err;                       // 0: the write is taken and ANDed
  } cases[] = {
      {"plain write, then close", {},
       [&] {
         hold(dev);
         write_low(held);
         close(held);
         held = -1;
       },
       0},
      {"a writer of this process that opens now and stays open", {}, [&] { hold(dev), write_low(held); }, 0},
      {"a writer of this process open since before", [&] { hold(dev); }, [&] { write_low(held); }, 0},
      {"a second name of the file, written and still open", {},
       [&] {
         ASSERT_EQ(link(dev.c_str(), (root + "/mtd0-link").c_str()), 0);
         hold(root + "/mtd0-link");
         write_low(held);
       },
       0},
      {"another process writes, then ends", {}, [&] { child_writes(false); }, 0},
      {"another process writes and still holds it open", {}, [&] { child_writes(true); }, 0},
      {"another descriptor of this process",
       {},
       [&] {
         int other = plat_open("/dev/mtd0", O_RDWR);
         ASSERT_EQ(plat_pwrite(other, low.data(), low.size(), later), static_cast<ssize_t>(k_page));
         plat_close(other);
       },
       0},
      {"cut shorter by path", {}, [&] { ASSERT_EQ(truncate(dev.c_str(), k_block + 2 * k_page), 0); }, ENOSPC},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fill_flash(0, '\xff');
    if (c.before) c.before();
    int fd = plat_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(plat_mtd_erase(fd, k_block, k_block), 0);
    ASSERT_EQ(plat_pwrite(fd, high.data(), high.size(), first), static_cast<ssize_t>(k_page));
    c.change();
    errno = 0;
    EXPECT_EQ(plat_pwrite(fd, high.data(), high.size(), later), c.err != 0 ? -1 : static_cast<ssize_t>(k_page));
    EXPECT_EQ(errno, c.err);
    plat_close(fd);
    if (held >= 0) close(held);
    held = -1;
    if (holder > 0) {
      close(holder_go);
      waitpid(holder, nullptr, 0);
    }
    holder = -1;
    unlink((root + "/mtd0-link").c_str());
    const std::string f = flash(0);
    if (c.err == 0) {
      EXPECT_TRUE(f.substr(later, k_page) == std::string(k_page, '\0'));  // 0x0f AND 0xf0
      EXPECT_TRUE(f.substr(first, k_page) == high);
    } else {
      EXPECT_EQ(f.size(), static_cast<size_t>(k_block + 2 * k_page));
    }
    simtest::write_file(dev, std::string(static_cast<size_t>(k_block) * simtest::k_blocks, '\xff'));
  }
}

// An erase that fails changes nothing, so the data it left must still be
// ANDed into the next write there.
TEST_F(SimFlash, FailedEraseLeavesItsDataToBeAnded) {
  const std::string data(k_page, '\x0f'), more(k_page, '\xf0');
  const off_t target = 3 * k_block;  // the erase of blocks 1 to 3 never reaches it
  struct {
    const char *name;
    const char *faults, *bad;
  } cases[] = {
      {"injected fault", "erase /dev/mtd0 1\n", ""},
      {"bad block 2 stops the erase", "", "2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fill_flash(0, '\xff');
    simtest::write_file(root + "/sim/faults", c.faults);
    set_bad(0, c.bad);
    start();
    int fd = plat_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    for (off_t at : {static_cast<off_t>(k_block), target})
      ASSERT_EQ(plat_pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(k_page));
    EXPECT_EQ(plat_mtd_erase(fd, k_block, 3 * k_block), -1);
    ASSERT_EQ(plat_pwrite(fd, more.data(), more.size(), target), static_cast<ssize_t>(k_page));
    plat_close(fd);
    EXPECT_TRUE(flash(0).substr(static_cast<size_t>(target), k_page) == std::string(k_page, '\0'));
  }
}

TEST_F(SimFlash, InjectedFaultsFailTheNthOperationWithEio) {
  struct {
    const char *line;
    int op_count;     // operations made
    unsigned failed;  // bit i: operation i+1 fails
    const char *traced;
  } cases[] = {
      {"open /dev/mtd0 2", 3, 0x2, "open /dev/mtd0 rw failed EIO"},
      {"getinfo /dev/mtd0 1", 2, 0x1, "getinfo /dev/mtd0 failed EIO"},
      {"badblock /dev/mtd0 *", 3, 0x7, "badblock /dev/mtd0 0x00000000 failed EIO"},
      {"erase /dev/mtd0 2", 3, 0x2, "erase /dev/mtd0 0x00000000 0x00020000 failed EIO"},
      {"write /dev/mtd0 3", 3, 0x4, "write /dev/mtd0 0x00000000 2048 failed EIO"},
      {"read /dev/mtd0 1", 2, 0x1, "read /dev/mtd0 0x00000000 2048 failed EIO"},
      {"close /dev/mtd0 1", 2, 0x1, "close /dev/mtd0 failed EIO"},
      {"i2cread /dev/i2c-2 2", 3, 0x2, "i2cread /dev/i2c-2 0x00 failed EIO"},
      {"mmap /dev/mem 1", 2, 0x1, "mmap /dev/mem 0x10011000 128 failed EIO"},
      {"read /mnt/nand/plain.txt 1", 2, 0x1, nullptr},  // any file, not only device nodes
  };
  mkdir((root + "/mnt/nand").c_str(), 0755);
  simtest::write_file(root + "/mnt/nand/plain.txt", "abc");
  std::string page(k_page, '\0');
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    simtest::write_file(root + "/sim/faults", std::string("# comment\n") + c.line + "\n");
    clear_trace();
    start();  // faults are read, and their counts reset, when the tool starts
    std::string op(c.line, strchr(c.line, ' '));
    std::string path = std::string(c.line).substr(op.size() + 1);
    path = path.substr(0, path.find(' '));
    int keep = op == "open" || op == "close" ? -1 : plat_open(path.c_str(), O_RDWR);
    for (int i = 0; i < c.op_count; i++) {
      errno = 0;
      long r = 0;
      if (op == "open" || op == "close") {
        int fd = plat_open(path.c_str(), O_RDWR);
        r = op == "open" ? fd : plat_close(fd);
        if (op == "open" && fd >= 0) plat_close(fd);
      } else if (op == "getinfo") {
        plat_mtd_info info{};
        r = plat_mtd_getinfo(keep, &info);
      } else if (op == "badblock") {
        r = plat_mtd_getbadblock(keep, 0);
      } else if (op == "erase") {
        r = plat_mtd_erase(keep, 0, k_block);
      } else if (op == "write") {
        r = plat_pwrite(keep, page.data(), page.size(), 0);
      } else if (op == "read") {
        char buf[k_page];
        r = plat_pread(keep, buf, sizeof buf, 0);
      } else if (op == "i2cread") {
        uint8_t b = 0;
        r = plat_i2c_read_byte(keep, &b);
      } else if (op == "mmap") {
        void *p = plat_mem_map(keep, 128, 0x10011000);
        r = p == nullptr ? -1 : 0;
        if (p != nullptr) plat_mem_unmap(p, 128);
      }
      bool should_fail = (c.failed >> i) & 1;
      EXPECT_EQ(r < 0, should_fail) << "operation " << i + 1;
      if (should_fail) {
        EXPECT_EQ(errno, EIO);
      }
    }
    if (keep >= 0) plat_close(keep);
    if (c.traced != nullptr) {
      EXPECT_TRUE(traced(c.traced));
    }
  }
}

TEST_F(SimFlash, CameraPathsResolveUnderTheRootAndTheLiteralPathStays) {
  char buf[PATH_MAX];
  EXPECT_EQ(std::string(plat_path("/dev/mtd4", buf, sizeof buf)), root + "/dev/mtd4");
  EXPECT_EQ(std::string(plat_path("/usr/sbin/flash_erase", buf, sizeof buf)), root + "/usr/sbin/flash_erase");
  EXPECT_EQ(std::string(plat_path("image.bin", buf, sizeof buf)), "image.bin");
  char small[8];
  EXPECT_EQ(strlen(plat_path("/dev/mtd4", small, sizeof small)), sizeof small - 1);  // cut, terminated

  // An absolute path from the command line is the host's own file.
  std::string host = root + "-image.bin";
  simtest::write_file(host, "IMG");
  plat_set_literal_path(host.c_str());
  EXPECT_EQ(std::string(plat_path(host.c_str(), buf, sizeof buf)), host);
  int fd = plat_open(host.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char got[4] = {};
  EXPECT_EQ(plat_read(fd, got, 3), 3);
  EXPECT_STREQ(got, "IMG");
  plat_close(fd);
  unlink(host.c_str());

  // Kernel files and markers are the camera's.
  simtest::write_file(root + "/proc/cmdline", "ubi.mtd=fs1\n");
  FILE *f = plat_fopen("/proc/cmdline", "r");
  ASSERT_NE(f, nullptr);
  char line[32] = {};
  EXPECT_NE(fgets(line, sizeof line, f), nullptr);
  fclose(f);
  EXPECT_STREQ(line, "ubi.mtd=fs1\n");
  EXPECT_EQ(plat_access("/mnt/nand4", F_OK), 0);
  EXPECT_NE(plat_access("/mnt/nand5", F_OK), 0);
  struct stat st{};
  EXPECT_EQ(plat_stat("/dev/mtd1", &st), 0);
  EXPECT_EQ(st.st_size, 128 * 1024);
  // Plain files leave no trace; only device nodes do.
  EXPECT_EQ(trace(), std::vector<std::string>{});

  char back[PATH_MAX];
  EXPECT_STREQ(sim_camera_path((root + "/dev/mtd4").c_str(), back, sizeof back), "/dev/mtd4");
  EXPECT_STREQ(sim_camera_path((root + "x/dev/mtd4").c_str(), back, sizeof back), (root + "x/dev/mtd4").c_str());
}

TEST_F(SimFlash, StartRefusesARootThatIsNoDirectoryAndTraceCanBePaused) {
  for (std::string bad : {root + "/dev/mtd0", root + "/missing", std::string()}) {
    setenv("UPFW_SIM_ROOT", bad.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat_init(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("UPFW_SIM_ROOT"), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  start();
  int was = sim_trace_enable(0);
  EXPECT_EQ(was, 1);
  int fd = plat_open("/dev/mtd0", O_RDONLY);
  char buf[16];
  EXPECT_EQ(plat_pread(fd, buf, sizeof buf, 0), 16);
  sim_trace_enable(1);
  plat_close(fd);
  EXPECT_EQ(trace(), std::vector<std::string>{"close /dev/mtd0"});
}

}  // namespace
