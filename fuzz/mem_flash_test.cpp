// The flash kept in memory for the fuzz targets answers every MTD call as
// the simulated camera does: one table of calls runs on the sim's device
// files and then, from the same starting bytes, on the devices in memory;
// every return value, errno, byte read and the flash left behind must agree.
#include "fuzz/mem_flash.h"
#include "platform/platform_ops.h"
#include "sim/sim_test_support.h"

#include <functional>

namespace {

using simtest::k_block;
using simtest::k_page;

// The NAND device's length in bytes, which the end-of-device cases below aim at: a write at
// k_nand_size starts past the last page, and two pages written at k_nand_size - k_page reach one
// page over the end.
constexpr uint32_t k_nand_size = k_block * simtest::k_blocks;

class MemFlash : public simtest::SimCamera {
 protected:
  // Adds a ROM device as mtd2 and a RAM device as mtd3 to the camera, and marks block 3 of mtd0
  // bad before start(), so both runs see the same bad block that the NAND cases hit at 3 *
  // k_block.
  void SetUp() override {
    SimCamera::SetUp();
    add_mtd(2, "rom", 64 * 1024, 1, 0, 1);
    add_mtd(3, "ram", 4096, 1, 0, 2);
    set_bad(0, "3\n");
    start();
  }
  // The taken devices are forgotten before the sim goes down, so the next test starts with none
  // taken; by this point run_calls has closed every descriptor it opened.
  void TearDown() override {
    mem_flash_clear();
    SimCamera::TearDown();
  }
};

// One call on a device opened for it; what it returned, as text.
struct call {
  const char *what;
  int mtd;
  int flags;
  std::function<std::string(int fd)> run;
};

// The errno message is added only for a negative result, so two lines match only when both the
// value and the error agree; for example, -1 with EROFS gives "-1 Read-only file system".
std::string outcome(long long r) { return std::to_string(r) + (r < 0 ? " " + std::string(strerror(errno)) : ""); }

std::function<std::string(int)> pwrite_of(char byte, size_t count, int64_t at) {
  return [=](int fd) {
    std::string data(count, byte);
    return outcome(plat_pwrite(fd, data.data(), count, static_cast<off_t>(at)));
  };
}

// The bytes read are added after the count, so a difference in content shows up and not only a
// difference in length.
std::function<std::string(int)> pread_of(size_t count, int64_t at) {
  return [=](int fd) {
    std::string back(count, '\0');
    const ssize_t r = plat_pread(fd, &back[0], count, static_cast<off_t>(at));
    return outcome(r) + (r > 0 ? " " + back.substr(0, static_cast<size_t>(r)) : "");
  };
}

std::function<std::string(int)> erase_of(uint32_t start, uint32_t length) {
  return [=](int fd) { return outcome(plat_mtd_erase(fd, start, length)); };
}

std::function<std::string(int)> badblock_of(int64_t at) {
  return [=](int fd) { return outcome(plat_mtd_getbadblock(fd, at)); };
}

// A write and a read at the descriptor's position, which both move it on.
std::string stream(int fd) {
  std::string page(k_page, '\x0f'), back(k_page, '\0');
  std::string r = outcome(plat_lseek(fd, 4 * k_page, SEEK_SET));
  r += " " + outcome(plat_write(fd, page.data(), page.size()));
  r += " " + outcome(plat_lseek(fd, 0, SEEK_CUR));
  r += " " + outcome(plat_lseek(fd, 4 * k_page, SEEK_SET));
  r += " " + outcome(plat_read(fd, &back[0], back.size())) + " " + back;
  return r + " " + outcome(plat_lseek(fd, 0, SEEK_CUR));
}

std::string read_start(int fd) {
  char back[8];
  const ssize_t r = plat_read(fd, back, sizeof back);
  return outcome(r) + " " + std::string(back, r > 0 ? static_cast<size_t>(r) : 0);
}

std::string info(int fd) {
  plat_mtd_info i{};
  const int r = plat_mtd_getinfo(fd, &i);
  return outcome(r) + " " + std::to_string(i.type) + " " + std::to_string(i.flags) + " " + std::to_string(i.size) +
         " " + std::to_string(i.erasesize) + " " + std::to_string(i.writesize) + " " + std::to_string(i.oobsize);
}

// The entries run in this order on the same flash, so later ones see what earlier ones left. NAND
// starts as 0x77 bytes: 0x77 AND 0xf0 gives 0x70, then AND 0x3c gives 0x30, which "nand read back"
// must show. On the RAM device, 0xa5 overwrites bytes 102 to 105 of the 0x5a run, and the read
// from 99 to 108 shows both.
const call k_calls[] = {
    {"nand geometry", 0, O_RDONLY, info},
    {"nand page", 0, O_RDWR, pwrite_of('\xf0', k_page, k_page)},
    {"nand page again: AND", 0, O_RDWR, pwrite_of('\x3c', k_page, k_page)},
    {"nand read back", 0, O_RDONLY, pread_of(k_page, k_page)},
    {"nand odd offset", 0, O_RDWR, pwrite_of(0, k_page, 1)},
    {"nand part page", 0, O_RDWR, pwrite_of(0, 100, 0)},
    {"nand at the end", 0, O_RDWR, pwrite_of(0, k_page, k_nand_size)},
    {"nand over the end", 0, O_RDWR, pwrite_of('\x55', 2 * k_page, k_nand_size - k_page)},
    {"nand bad block", 0, O_RDWR, pwrite_of(0, k_page, 3 * k_block + k_page)},
    {"nand across into the bad block", 0, O_RDWR, pwrite_of(0, 2 * k_page, 3 * k_block - k_page)},
    {"nand read-only descriptor", 0, O_RDONLY, pwrite_of(0, k_page, 0)},
    {"nand write-only read", 0, O_WRONLY, pread_of(k_page, 0)},
    {"nand stream", 0, O_RDWR, stream},
    {"nand read from a new open's start", 0, O_RDONLY, read_start},
    {"nand read over the end", 0, O_RDONLY, pread_of(2 * k_page, k_nand_size - k_page)},
    {"nand read past the end", 0, O_RDONLY, pread_of(k_page, k_nand_size)},
    {"nand bad block asked", 0, O_RDONLY, badblock_of(3 * k_block + 5)},
    {"nand good block asked", 0, O_RDONLY, badblock_of(2 * k_block)},
    {"nand block past the end", 0, O_RDONLY, badblock_of(k_nand_size)},
    {"nand negative block", 0, O_RDONLY, badblock_of(-1)},
    {"nand erase", 0, O_RDWR, erase_of(0, k_block)},
    {"nand erase odd start", 0, O_RDWR, erase_of(k_page, k_block)},
    {"nand erase odd length", 0, O_RDWR, erase_of(0, k_page)},
    {"nand erase past the end", 0, O_RDWR, erase_of(7 * k_block, 2 * k_block)},
    {"nand erase stops at the bad block", 0, O_RDWR, erase_of(2 * k_block, 3 * k_block)},
    {"nor geometry", 1, O_RDONLY, info},
    {"nor byte", 1, O_RDWR, pwrite_of('\x81', 3, 5)},
    {"nor byte again: AND", 1, O_RDWR, pwrite_of('\x18', 2, 6)},
    {"nor read", 1, O_RDONLY, pread_of(8, 2)},
    {"nor block asked", 1, O_RDONLY, badblock_of(0)},
    {"rom write", 2, O_RDWR, pwrite_of(0, 1, 0)},
    {"rom erase", 2, O_RDWR, erase_of(0, 64 * 1024)},
    {"ram write stores as is", 3, O_RDWR, pwrite_of('\x5a', 8, 100)},
    {"ram write over it", 3, O_RDWR, pwrite_of('\xa5', 4, 102)},
    {"ram read", 3, O_RDONLY, pread_of(10, 99)},
};

// Runs the table through the table of operations in use.
std::vector<std::string> run_calls() {
  // Each call gets a descriptor of its own, so no position or open flags carry over from one call
  // to the next. A failed open still adds a line, which keeps both runs' lists aligned entry by
  // entry.
  std::vector<std::string> seen;
  for (const call &c : k_calls) {
    const int fd = plat_open(("/dev/mtd" + std::to_string(c.mtd)).c_str(), c.flags);
    if (fd < 0) {
      seen.push_back(std::string(c.what) + ": no open");
      continue;
    }
    // Cleared so that any errno the call reports comes from its own operations and not from the
    // open.
    errno = 0;
    seen.push_back(std::string(c.what) + ": " + c.run(fd));
    plat_close(fd);
  }
  return seen;
}

// Runs the table on the sim's device files, then puts back the starting bytes and runs it again in
// memory from those same bytes.
TEST_F(MemFlash, AnswersEveryCallAsTheSimDoes) {
  fill_flash(0, '\x77');  // data in every block, so that erases show
  std::vector<std::string> start(4);
  for (int n = 0; n < 4; n++) start[n] = flash(n);

  const std::vector<std::string> on_sim = run_calls();
  std::vector<std::string> after_sim(4);
  for (int n = 0; n < 4; n++) {
    after_sim[n] = flash(n);
    // The files must hold the starting bytes again before mem_flash_take, because the take copies
    // each device as it stands.
    simtest::write_file(root + "/dev/mtd" + std::to_string(n), start[n]);
  }
  for (int n = 0; n < 4; n++) ASSERT_EQ(mem_flash_take(("/dev/mtd" + std::to_string(n)).c_str()), 0) << n;
  mem_flash_start(&plat_sim_ops);
  const std::vector<std::string> in_memory = run_calls();

  ASSERT_EQ(in_memory.size(), on_sim.size());
  for (size_t i = 0; i < on_sim.size(); i++) EXPECT_EQ(in_memory[i], on_sim[i]);
  for (int n = 0; n < 4; n++) {
    size_t size = 0;
    const uint8_t *bytes = mem_flash_bytes(("/dev/mtd" + std::to_string(n)).c_str(), &size);
    ASSERT_NE(bytes, nullptr);
    // The bytes left in memory must equal what the sim left in its files.
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(bytes), size) == after_sim[n]) << "mtd" << n;
    // The device files are left as they were: the calls went to memory.
    EXPECT_TRUE(flash(n) == start[n]) << "mtd" << n;
  }
}

TEST_F(MemFlash, LeavesOtherFilesToTheTableUnderIt) {
  ASSERT_EQ(mem_flash_take("/dev/mtd0"), 0);
  mem_flash_start(&plat_sim_ops);
  const int fd = plat_open("/dev/mtd1", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat_pwrite(fd, "\x01", 1, 0), 1);
  plat_close(fd);
  EXPECT_EQ(flash(1)[0], '\x01');  // mtd1 was not taken: written in its file
  const int taken = plat_open("/dev/mtd0", O_RDONLY);
  ASSERT_GE(taken, 0);
  EXPECT_EQ(plat_close(taken), 0);
  errno = 0;
  // Because open handed out a real descriptor, a second close fails with EBADF, as it does on the
  // sim.
  EXPECT_EQ(plat_close(taken), -1);  // closed twice, as the sim's device file
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  // A device that is not MTD is refused with ENOTTY, and it is never taken.
  EXPECT_EQ(mem_flash_take("/dev/i2c-2"), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(mem_flash_bytes("/dev/i2c-2", nullptr), nullptr);
}

TEST_F(MemFlash, FillSetsTheDevicesChangedSinceTheLastFill) {
  fill_flash(0, '\x77');
  fill_flash(1, '\x77');
  fill_flash(3, '\x77');
  for (const char *dev : {"/dev/mtd0", "/dev/mtd1", "/dev/mtd3"}) ASSERT_EQ(mem_flash_take(dev), 0) << dev;
  mem_flash_start(&plat_sim_ops);
  // Nothing has changed since the take, so this fill touches no device; mtd3 still holds 0x77 at
  // the check below.
  mem_flash_fill(0xFF);  // nothing changed since they were taken
  size_t size = 0;
  const uint8_t *nand = mem_flash_bytes("/dev/mtd0", &size);  // handed out: counts as changed
  const int fd = plat_open("/dev/mtd1", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat_mtd_erase(fd, 0, 64 * 1024), 0);
  EXPECT_EQ(plat_pwrite(fd, "\x01", 1, 0), 1);
  plat_close(fd);
  // Fills mtd0, which was handed out, and mtd1, which was erased and written. It skips mtd3, which
  // was left untouched.
  mem_flash_fill(0xFF);

  const uint8_t *nor = mem_flash_bytes("/dev/mtd1", &size);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(nor), size), std::string(size, '\xff'));
  const uint8_t *ram = mem_flash_bytes("/dev/mtd3", &size);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(ram), size), std::string(size, '\x77'));
  // The mem_flash_bytes calls just above hand out mtd1 and mtd3, so this fill now sets mtd3. The
  // `nand` pointer taken before the earlier fills still points at mtd0's bytes.
  mem_flash_fill(0xFF);
  EXPECT_EQ(nand[0], 0xFF);
  EXPECT_EQ(ram[0], 0xFF);
}

}  // namespace
