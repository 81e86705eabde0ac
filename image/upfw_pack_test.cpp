// The image packer upfw-pack, run as a program: the packing conventions
// that every image the camera receives follows.
#include <gtest/gtest.h>

#if UPFW_TEST_HAVE_SIM  // upfw-pack is a host tool: only host builds run it

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "common/crc32.h"
#include "common/fwtypes.h"
#include "image/image_test_support.h"
#include "image/upfw_image.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

class PackTest : public ImageTest {
 protected:
  std::string payload(const char *name, const std::string &bytes) {
    std::string path = dir + "/" + name;
    write_file(path, bytes);
    return path;
  }
  // Runs upfw-pack with args; returns its exit status, output in *out.
  int pack(const std::string &args, std::string *out = nullptr) {
    ts::run_result r = ts::run_shell(ts::bin("upfw-pack") + " " + args + " 2>&1");
    if (out) *out = r.out;
    return r.status;
  }
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed) >> 3);
  return s;
}

// Padding, offsets, names, versions, dates, addr/flag, CRC and the AI mask
// of an image with a command, a boot loader one byte over its unit and a
// kernel that fills its unit exactly.
TEST_F(PackTest, LayoutFollowsThePackingConventions) {
  const std::string cmd = pattern(10, 1), bld = pattern(131073, 2), ker = pattern(4096, 3);
  std::string out;
  ASSERT_EQ(pack("-o " + img + " --cmd " + payload("cmd", cmd) + " --bld " + payload("bld", bld) + " --ker " +
                     payload("ker", ker) + " --version 45.7.0.80 --bld-version 0x2d070501 --date 2024/2/3" +
                     " --ai-mask 0x10",
                 &out),
            0)
      << out;
  const std::string file = read_file(img);
  ASSERT_EQ(file.size(), 2048u + 2048 + 262144 + 4096);
  upfw_header h;
  memcpy(&h, file.data(), sizeof h);

  struct {
    int slot;
    uint32_t offset, size;
    const std::string *data;
  } with[] = {
      {UPFW_CMD, 2048, 2048, &cmd},
      {UPFW_BLD, 4096, 262144, &bld},
      {UPFW_KER, 266240, 4096, &ker},
  };
  for (const auto &w : with) {
    const upfw_slot &s = h.slots[w.slot];
    EXPECT_EQ(s.offset, w.offset) << w.slot;
    EXPECT_EQ(s.size, w.size) << w.slot;
    EXPECT_EQ(s.date, date_word(2024, 2, 3)) << w.slot;
    EXPECT_EQ(s.addr, 0u);
    EXPECT_EQ(s.flag, 0u);
    // The payload, then 0xFF up to the padded size; the CRC covers both.
    std::string stored = file.substr(s.offset, s.size);
    EXPECT_EQ(stored.substr(0, w.data->size()), *w.data) << w.slot;
    EXPECT_EQ(stored.substr(w.data->size()), std::string(s.size - w.data->size(), '\xFF')) << w.slot;
    EXPECT_EQ(s.crc32, crc32(0, stored.data(), stored.size())) << w.slot;
  }
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    const upfw_slot &s = h.slots[i];
    EXPECT_STREQ(s.name, slot_table[i]);
    EXPECT_EQ(std::string(s.name + strlen(s.name), UPFW_SLOT_NAME_SIZE - strlen(s.name)),
              std::string(UPFW_SLOT_NAME_SIZE - strlen(s.name), '\0'));
    EXPECT_EQ(s.version, i == UPFW_BLD ? 0x2d070501u : 0x2d070050u) << i;
    if (i == UPFW_CMD || i == UPFW_BLD || i == UPFW_KER) continue;
    EXPECT_EQ(s.offset | s.size | s.date | s.crc32 | s.addr | s.flag, 0u) << i;
  }
  EXPECT_EQ(file.substr(560, 8), std::string("\x10\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(file.substr(568, 1480), std::string(1480, '\0'));

  // What the packer wrote passes the tool's own verification.
  testing::internal::CaptureStdout();
  EXPECT_EQ(check_img_crc(img.c_str()), 0);
  testing::internal::GetCapturedStdout();
}

TEST_F(PackTest, NoPayloadsGivesBareHeaderAndListing) {
  std::string out;
  ASSERT_EQ(pack("-o " + img + " --version 1.2.3.4 --fs-version 0x2d070051 --list", &out), 0) << out;
  EXPECT_EQ(fs::file_size(img), 2048u);
  EXPECT_EQ(out,
            "Image info: \ncmd: \nversion = 1.2.3.4\nbld: \nversion = 1.2.3.4\n"
            "ker: \nversion = 1.2.3.4\nfs: \nversion = 45.7.0.81\ntool: \nversion = 1.2.3.4\n"
            "bld2: \nversion = 1.2.3.4\nai: \nversion = 1.2.3.4\n");
}

// Bad arguments fail with a message and leave no image behind.
TEST_F(PackTest, BadArgumentsLeaveNoImage) {
  const std::string ok = payload("ok", "x");
  const std::string empty = payload("empty", "");
  struct {
    const char *what;
    std::string args;
  } cases[] = {
      {"no output", "--ker " + ok},
      {"short version", "-o " + img + " --version 1.2.3"},
      {"byte over 255", "-o " + img + " --ker-version 256.0.0.0"},
      {"hex over 32 bits", "-o " + img + " --version 0x1FFFFFFFF"},
      {"month 13", "-o " + img + " --date 2024/13/1"},
      {"mask text", "-o " + img + " --ai-mask ten"},
      {"missing payload", "-o " + img + " --ker " + dir + "/none"},
      {"empty payload", "-o " + img + " --cmd " + ok + " --fs " + empty},
      {"unknown option", "-o " + img + " --kernel " + ok},
  };
  for (const auto &c : cases) {
    std::string out;
    EXPECT_NE(pack(c.args, &out), 0) << c.what;
    EXPECT_NE(out.find("upfw-pack"), std::string::npos) << c.what << ": " << out;
    EXPECT_FALSE(fs::exists(img)) << c.what;
  }
}

// A payload that is the output file itself is refused before anything is
// written: the file keeps its bytes.
TEST_F(PackTest, PayloadThatIsTheOutputIsKept) {
  const std::string ker = payload("ker", pattern(5000, 4));
  const std::string link = dir + "/ker-link";
  fs::create_symlink(ker, link);
  for (const std::string &out_path : {ker, link}) {
    std::string out;
    EXPECT_NE(pack("-o " + out_path + " --cmd " + payload("cmd", "x") + " --ker " + ker, &out), 0) << out_path;
    EXPECT_NE(out.find("upfw-pack"), std::string::npos) << out;
    EXPECT_TRUE(read_file(ker) == pattern(5000, 4)) << out_path << " changed";
  }
}

}  // namespace

#endif
