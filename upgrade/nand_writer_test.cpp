// NAND writer and read-back check on sim cameras: page layout with bad
// blocks and fill, geometries, fit test, failure codes, records.
#include <gtest/gtest.h>

#include <string>

#include "common/crc32.h"
#include "upgrade/nand_writer.h"
#include "upgrade/upgrade_test_support.h"
#include "upgrade/update_run.h"

namespace {

// Binary kilobyte; 1024 * KiB is the 1 MiB partition size that every layout comparison below uses.
constexpr uint32_t KiB = 1024;
// Default erase block size in the rows; the 1 MiB partition holds 8 such blocks, or 4 when a row
// uses 256 KiB blocks.
constexpr uint32_t block = 128 * KiB;

// Each test makes a sim camera, builds an image and target, then runs the writer and the check
// through the quiet helpers, whose captured output lands in err_ and out_; TearDown closes the
// environment and removes the camera directory made last.
class WriterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hs_env_close();
    kit::remove_tree(dir_);
  }
  // A camera with these options, its environment loaded, an empty trace.
  bool make(const std::string &options = "") {
    // An empty path means no camera was made; returning false lets the caller's ASSERT_TRUE stop
    // the test before anything touches it.
    dir_ = kit::camera(options);
    if (dir_.empty() || !kit::use_camera(dir_)) return false;
    kit::clear_trace(dir_);
    return true;
  }
  // An image file of a 2048-byte header and `data` right behind it; a
  // target for ker2 of that payload.
  upfw_target image(const std::string &data, const char *dev = "/dev/mtd4", const char *part = "ker2") {
    image_ = dir_ + "/image.bin";
    kit::write_file(image_, std::string(2048, '\0') + data);
    plat_set_literal_path(image_.c_str());
    upfw_target t = {};
    snprintf(t.dev, sizeof(t.dev), "%s", dev);
    snprintf(t.part, sizeof(t.part), "%s", part);
    // The target starts past the zeroed header, so the writer reads only the bytes of `data`.
    t.offset = 2048;
    t.size = (uint32_t)data.size();
    t.version = 0x2d070051;
    t.date = date_word(2024, 3, 1);
    // With pad set, a payload that is not a whole number of pages is accepted and its last page
    // filled with 0xFF; with pad 0 the writer refuses it as not page aligned (code 6 below).
    t.pad = 1;
    return t;
  }
  int write_quiet(upfw_target *t) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Standard output, which holds only the writer's banner, is dropped; standard error is kept
    // for the message checks.
    int r = nand_flash_write_file(image_.c_str(), t);
    testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return r;
  }
  // The read-back check and, after a good one, the record store, as the
  // run does them one after the other.
  int check_quiet(upfw_target *t, uint32_t crc) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int r = nand_flash_check_crc(t, crc);
    // The record is stored only after a good check, so a failing check returns its own code and
    // leaves records_ as the helper found it.
    if (r == NAND_OK) r = store_part_record(t, records_);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return r;
  }
  // The sim's backing file of the device: the whole partition's bytes as the flash holds them.
  std::string flash(const char *mtd = "mtd4") { return kit::read_file(dir_ + "/dev/" + mtd); }
  std::string dir_, image_, err_, out_;
  part_info records_[PART_COUNT] = {};
};

// Same CRC-32 the tests pass as expected_crc; over zero bytes it is 0, which the zero-size test
// relies on.
uint32_t crc_of(const std::string &s) { return crc32(0, s.data(), s.size()); }

// Expected partition content: the payload's pages laid into the good blocks
// in order, 0xFF everywhere else.
std::string laid_out(const std::string &data, uint32_t part_size, uint32_t page, uint32_t erase,
                     const std::vector<uint32_t> &bad) {
  // Example: 2*2048+1024 bytes, 2048-byte pages, 128 KiB blocks, none bad: pages 0 and 1 of block
  // 0 are full, page 2 gets 1024 bytes, and everything after stays 0xFF.
  std::string want(part_size, '\xff');
  size_t done = 0;
  // Stops at the partition's end or when the payload is used up; a bad block index is skipped
  // whole, so with bad {1} block 0 gets 64 pages and the next ones go to block 2.
  for (uint32_t b = 0; b * erase < part_size && done < data.size(); b++) {
    bool is_bad = false;
    for (uint32_t x : bad) is_bad |= x == b;
    if (is_bad) continue;
    for (uint32_t p = 0; p < erase / page && done < data.size(); p++) {
      // A short last page copies only the remaining bytes; the rest keeps the 0xFF that want
      // started with, matching the writer's fill.
      size_t n = std::min<size_t>(page, data.size() - done);
      want.replace(b * erase + p * page, n, data, done, n);
      done += n;
    }
  }
  return want;
}

}  // namespace

TEST_F(WriterTest, PagesGoIntoGoodBlocksAndReadBackMatches) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *options;
    uint32_t page, erase, size;
    std::vector<uint32_t> bad;
  } rows[] = {
      {"", 2048, block, 2 * 2048 + 1024, {}},              // short last page filled with 0xFF
      {"", 2048, block, 2048, {}},
      {"", 2048, block, 1, {}},
      {"--bad ker2:1", 2048, block, 2 * block + 4096, {1}},  // bad second block
      {"--bad ker2:1,2", 2048, block, 2 * block + 100, {1, 2}},
      {"--bad ker2:0", 2048, block, 3000, {0}},
      {"--page 2048/128", 2048, block, 5000, {}},
      // 4096-byte pages: whole pages buffered, a payload that is not a whole
      // number of them still checks good.
      {"--page 4096/200", 4096, 2 * block, 3 * 4096 + 100, {}},
      {"--page 4096/200 --bad ker2:1", 4096, 2 * block, 2 * block + 2048, {1}},
  };
  // Each row gets its own seed, so no row's payload equals another's.
  unsigned seed = 1;
  for (const row &w : rows) {
    SCOPED_TRACE(w.options + std::string(" size ") + std::to_string(w.size));
    ASSERT_TRUE(make(w.options));
    const std::string data = kit::payload(w.size, seed++);
    upfw_target t = image(data);
    ASSERT_EQ(0, write_quiet(&t)) << err_;
    const std::string content = flash();
    EXPECT_TRUE(content == laid_out(data, 1024 * KiB, w.page, w.erase, w.bad));
    for (uint32_t b : w.bad) {
      char line[128];
      // The writer's message gives the bad block's byte offset in hex; bad block 1 of 128 KiB
      // blocks reads "Bad block at 20000, 1 block(s) from 20000".
      snprintf(line, sizeof(line), "Bad block at %x, 1 block(s) from %x will be skipped\n", b * w.erase,
               b * w.erase);
      EXPECT_NE(std::string::npos, err_.find(line)) << err_;
    }
    kit::traffic tr = kit::count_trace(dir_, w.erase);
    // One write per page, short last page included: 2*2048+1024 bytes gives 3, a 1-byte payload
    // gives 1.
    const long pages = (long)((w.size + w.page - 1) / w.page);
    EXPECT_EQ(pages, tr.writes["/dev/mtd4"]);
    // Only good blocks count as erased: 8 blocks of 128 KiB, or 4 of 256 KiB minus one bad, gives
    // 3 for the last row.
    EXPECT_EQ(8L * block / w.erase - (long)w.bad.size(), tr.erased_blocks["/dev/mtd4"]);

    // Cleared so the reads counted next come from the check alone.
    kit::clear_trace(dir_);
    ASSERT_EQ(0, check_quiet(&t, crc_of(data))) << err_;
    char crc_line[64];
    // The check prints the CRC twice; after a good write both numbers equal the payload's CRC.
    snprintf(crc_line, sizeof(crc_line), "image_crc = 0x%08x, 0x%08x\n", crc_of(data), crc_of(data));
    EXPECT_NE(std::string::npos, out_.find(crc_line)) << out_;
    // The check walks the same cursor as the writer, so it reads exactly as many pages as were
    // written.
    EXPECT_EQ(pages, kit::count_trace(dir_, w.erase).reads["/dev/mtd4"]);
    hs_env_close();
    kit::remove_tree(dir_);
  }
}

TEST_F(WriterTest, OnePageBufferServesSmallThenLargePages) {
  UPFW_SKIP_WITHOUT_SIM();
  // The process-wide page buffer first grows to 4096, then serves a 2048-byte page, then 4096
  // again; 9000 bytes is 3 pages of 4096 or 5 of 2048, each with a short last page.
  for (const char *options : {"--page 4096/200", "", "--page 4096/200"}) {
    ASSERT_TRUE(make(options));
    const std::string data = kit::payload(9000, 7);
    upfw_target t = image(data);
    ASSERT_EQ(0, write_quiet(&t)) << options << err_;
    ASSERT_EQ(0, check_quiet(&t, crc_of(data))) << options << err_;
    hs_env_close();
    kit::remove_tree(dir_);
  }
}

TEST_F(WriterTest, ZeroSizeErasesTheWholePartitionAndChecksZero) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make());
  upfw_target t = image("");
  // Size 0 runs no page loop, yet the whole partition is still erased, so every byte is 0xFF and
  // no page write is traced.
  ASSERT_EQ(0, write_quiet(&t));
  EXPECT_EQ(std::string(1024 * KiB, '\xff'), flash());
  EXPECT_EQ(0, kit::count_trace(dir_).writes["/dev/mtd4"]);
  // 14 is the CRC mismatch; the CRC of an empty payload is 0, so only an expected CRC of 0 passes.
  EXPECT_EQ(14, check_quiet(&t, 0x12345678));
  ASSERT_EQ(0, check_quiet(&t, 0));
  EXPECT_NE(std::string::npos, out_.find("image_length = 0x00000000\nimage_crc = 0x00000000, 0x00000000\n"));
  EXPECT_EQ(0u, records_[PART_KER2].size);
}

// Payloads that cannot fit are refused before anything is erased: the
// partially filled last page and the bad blocks count.
TEST_F(WriterTest, PayloadThatCannotFitIsRefusedBeforeTheErase) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *options;
    uint32_t size;
    int result;
  } rows[] = {
      {"", 1024 * KiB, 0},
      {"", 1024 * KiB + 1, 7},               // whole pages fit, the short last one does not
      {"--bad ker2:3", 7 * block, 0},
      {"--bad ker2:3", 7 * block + 1, 7},
      {"--bad ker2:0,7", 6 * block + 2048, 7},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::string(w.options) + " size " + std::to_string(w.size));
    ASSERT_TRUE(make(w.options));
    const std::string before = flash();
    upfw_target t = image(kit::payload(w.size, 3));
    // The fit test on its own gives the writer's verdict, prints nothing
    // when quiet and changes nothing.
    nand_fit fit;
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.result, nand_flash_fit_test(&t, &fit, false));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Pages are rounded up, so 1024 KiB + 1 needs 513.
    EXPECT_EQ((w.size + 2047) / 2048, fit.payload_pages);
    EXPECT_EQ(2048u, fit.page_size);
    // The fit test opens the device read-only and erases nothing.
    EXPECT_EQ(0, kit::count_trace(dir_).erases["/dev/mtd4"]);
    EXPECT_EQ(w.result, write_quiet(&t)) << err_;
    if (w.result == 7) {
      EXPECT_NE(std::string::npos, err_.find("Input file does not fit into device!\n"));
      EXPECT_EQ(0, kit::count_trace(dir_).erases["/dev/mtd4"]);
      // A refused payload is stopped before the erase, so the old content is still there byte for
      // byte.
      EXPECT_TRUE(before == flash());
    }
    hs_env_close();
    kit::remove_tree(dir_);
  }
}

TEST_F(WriterTest, FailuresGiveTheirCodes) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *name;
    const char *faults;     // DIR/sim/faults
    const char *oobsize;    // patched into mtd4's geometry, or ""
    const char *dev;
    int pad;
    uint32_t size;
    uint32_t image_size;    // payload bytes really in the file
    int write_result;
    const char *message;
    bool erased;
  } rows[] = {
      {"no device", "", "", "/dev/mtd99", 1, 4096, 4096, 2, "open flash: ", false},
      {"missing from /proc/mtd", "", "", "/dev/", 1, 4096, 4096, 2, "open flash: ", false},
      {"geometry query", "getinfo /dev/mtd4 *\n", "", "/dev/mtd4", 1, 4096, 4096, 3, "MEMGETINFO: Input/output error\n",
       false},
      {"unknown geometry", "", "224", "/dev/mtd4", 1, 4096, 4096, 4, "Unknown flash (not normal NAND)\n", false},
      {"not page aligned", "", "", "/dev/mtd4", 0, 5000, 5000, 6, "file is not page aligned.\n", false},
      {"bad-block query", "badblock /dev/mtd4 *\n", "", "/dev/mtd4", 1, 4096, 4096, 8,
       "ioctl get bad block: Input/output error\n",
       false},
      {"image ends early", "", "", "/dev/mtd4", 1, 8192, 4096, 11,
       "read file return 0 size!\nData was only partially written due to error\n", true},
      {"image ends mid-page", "", "", "/dev/mtd4", 1, 8192, 5000, 9, "File I/O error on input file.\n", true},
      {"page write", "write /dev/mtd4 *\n", "", "/dev/mtd4", 1, 8192, 8192, 10, "Pwrite file to mtd fail.\n", true},
      {"image read", "read IMAGE *\n", "", "/dev/mtd4", 1, 8192, 8192, 9, "File I/O error on input file.\n", true},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(make());
    std::string faults = w.faults;  // IMAGE: the image file's path
    // IMAGE stands for the image file's path, since a fault line names the file it hits.
    if (faults.find("IMAGE") != std::string::npos) faults.replace(faults.find("IMAGE"), 5, dir_ + "/image.bin");
    kit::write_file(dir_ + "/sim/faults", faults);
    ASSERT_TRUE(kit::use_camera(dir_));
    if (*w.oobsize) kit::write_file(dir_ + "/sys/class/mtd/mtd4/oobsize", w.oobsize);
    upfw_target t = image(kit::payload(w.image_size, 5), w.dev);
    t.size = w.size;
    t.pad = (uint32_t)w.pad;
    // 2 open, 3 geometry, 4 unknown geometry, 6 not aligned and 8 bad-block query all fail before
    // the erase; 9, 10 and 11 fail in the page loop after it, which the erased column tells apart.
    EXPECT_EQ(w.write_result, write_quiet(&t));
    EXPECT_NE(std::string::npos, err_.find(w.message)) << err_;
    // With 2048-byte pages, 4096 bytes in the file give two pages and then a read of 0 (11), while
    // 5000 give a short third read (9).
    EXPECT_EQ(w.erased, kit::count_trace(dir_).erases["/dev/mtd4"] > 0);
    // The marker is complete and the progress log has begin without end.
    std::string marker = kit::read_file(dir_ + "/mnt/nand3/update.txt");
    // rfind at 0 only matches at the start: the marker begins with its line whatever follows.
    EXPECT_EQ(0u, marker.rfind("11111111111111\n", 0));
    // Every failure returns before "end write" is logged, so the progress log holds only the begin
    // line.
    EXPECT_EQ("ker2:begin write\n", kit::read_file(dir_ + "/mnt/nand/upfw_prog.log"));
    if (w.write_result == 8) {
      // The failed bad-block query's negative answer is appended to the marker.
      EXPECT_EQ("11111111111111\nioctl get bad block==ret:-1\n", marker);
    }
    // Removed so the next row's progress log holds only its own line.
    unlink((dir_ + "/mnt/nand/upfw_prog.log").c_str());
    hs_env_close();
    kit::remove_tree(dir_);
  }
}

TEST_F(WriterTest, FailingEraseCommandGivesOne) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make());
  // A flash_erase that exits 1 makes the shell call fail, giving the erase code 1 before any page
  // is written.
  kit::replace_program(dir_ + "/usr/sbin/flash_erase", "#!/bin/sh\nexit 1\n");
  upfw_target t = image(kit::payload(4096, 1));
  EXPECT_EQ(1, write_quiet(&t));
  EXPECT_EQ("Fail on erase mtd device!\n", err_);
  EXPECT_EQ(0, kit::count_trace(dir_).writes["/dev/mtd4"]);
}

TEST_F(WriterTest, CheckFailuresGiveTheirCodes) {
  UPFW_SKIP_WITHOUT_SIM();
  struct row {
    const char *name;
    const char *faults;
    const char *oobsize;
    bool corrupt;
    int result;
    const char *message;
  } rows[] = {
      {"device", "open /dev/mtd4 *\n", "", false, 2, "open flash: Input/output error\n"},
      {"geometry query", "getinfo /dev/mtd4 *\n", "", false, 3, "MEMGETINFO: Input/output error\n"},
      {"unknown geometry", "", "100", false, 4, "Unknown flash (not normal NAND)\n"},
      {"bad-block query", "badblock /dev/mtd4 *\n", "", false, 8, "ioctl get bad block: Input/output error\n"},
      {"page read", "read /dev/mtd4 *\n", "", false, 12, "pread mtd: Input/output error\n"},
      {"changed bit", "", "", true, 14, "Check flash data crc failed. \n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(make());
    const std::string data = kit::payload(3 * 2048 + 10, 9);
    upfw_target t = image(data);
    // The write itself succeeds; the faults and geometry patches below are set up afterwards, so
    // they hit the check only.
    ASSERT_EQ(0, write_quiet(&t));
    if (w.corrupt) {
      // Programming can only clear bits: one cleared bit in the last page.
      std::string content = flash();
      size_t at = 2 * 2048;
      while (content[at] == 0) at++;
      // x & (x - 1) clears the lowest set bit, e.g. 0x6c becomes 0x68.
      content[at] = (char)(content[at] & (content[at] - 1));
      kit::write_file(dir_ + "/dev/mtd4", content);
    }
    kit::write_file(dir_ + "/sim/faults", w.faults);
    ASSERT_TRUE(kit::use_camera(dir_));
    if (*w.oobsize) kit::write_file(dir_ + "/sys/class/mtd/mtd4/oobsize", w.oobsize);
    EXPECT_EQ(w.result, check_quiet(&t, crc_of(data)));
    EXPECT_NE(std::string::npos, err_.find(w.message)) << err_;
    // A failed check stores no record, so the environment has no ker2 entry.
    EXPECT_EQ(nullptr, hs_getenv("ker2"));
    hs_env_close();
    kit::remove_tree(dir_);
  }
}

TEST_F(WriterTest, CheckRecordsUnderThePartitionName) {
  UPFW_SKIP_WITHOUT_SIM();
  ASSERT_TRUE(make());
  const std::string data = kit::payload(5000, 2);
  // ker2 has no record yet: it is stored under its own name.
  upfw_target t = image(data);
  ASSERT_EQ(0, write_quiet(&t));
  ASSERT_EQ(0, check_quiet(&t, crc_of(data)));
  ASSERT_NE(nullptr, hs_getenv("ker2"));
  // ver is the version set in image(), size is t.size and date is the date_word of 2024/3/1.
  EXPECT_STREQ("name:ker2\tver:0x2d070051\tsize:5000\tdate:0x07e80301 ", hs_getenv("ker2"));
  EXPECT_EQ(nullptr, hs_getenv(""));

  // A name that is none of the partitions: content stays, no record.
  upfw_target all = image(data, "/dev/mtd4", "all");
  ASSERT_EQ(0, write_quiet(&all));
  // The write succeeds, but a name matching no partition makes the record step give 15.
  EXPECT_EQ(15, check_quiet(&all, crc_of(data)));
  EXPECT_EQ("Not valid image, has write img,but no update env!\n", err_);

  // The environment cannot be written: 17, the caller's record already new.
  kit::write_file(dir_ + "/sim/faults", "erase /dev/mtd1 *\nerase /dev/mtd2 *\n");
  ASSERT_TRUE(kit::use_camera(dir_));
  t.version = 0x2d070099;
  // Faults on the two environment devices make the store fail with 17.
  EXPECT_EQ(17, check_quiet(&t, crc_of(data)));
  EXPECT_NE(std::string::npos, err_.find("set firmware info  faild!\n"));
  EXPECT_EQ(0x2d070099u, records_[PART_KER2].ver);
}
