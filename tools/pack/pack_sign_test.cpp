// upfw-pack keygen, --sign, sign and verify, run as the program.
#include <gtest/gtest.h>

#if UPFW_TEST_HAVE_SIM  // upfw-pack is a host tool: only host builds run it

#include <string>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace {

class PackSign : public testing::Test {
 protected:
  void SetUp() override {
    dir = ts::make_temp_dir("upfw-pack-sign-");
    ASSERT_FALSE(dir.empty());
    img = dir + "/fw.bin";
    ts::write_file(dir + "/ker", std::string(5000, 'k'));
    ts::write_file(dir + "/cmd", "#!/bin/sh\n");
  }
  void TearDown() override { ts::remove_tree(dir); }
  ts::run_result pack(const std::string &args) {
    return ts::run_shell("cd " + dir + " && " + ts::bin("upfw-pack") + " " + args);
  }
  std::string dir, img;
};

TEST_F(PackSign, KeygenWritesAPairOnceWithAPrivateSecret) {
  ts::run_result r = pack("keygen k");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((dir + "/k.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/k.pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A umask that would open the secret key does not.
  r = ts::run_shell("cd " + dir + " && umask 0 && " + ts::bin("upfw-pack") + " keygen open");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat((dir + "/open.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Never over an existing file, the .key or the .pub alone: both stay.
  const std::string key = ts::read_file(dir + "/k.key"), pub = ts::read_file(dir + "/k.pub");
  ts::write_file(dir + "/p.pub", "mine");
  for (const char *name : {"k", "p"}) {
    r = pack(std::string("keygen ") + name);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find("never overwritten"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ts::read_file(dir + "/k.key"), key);
  EXPECT_EQ(ts::read_file(dir + "/k.pub"), pub);
  EXPECT_EQ(ts::read_file(dir + "/p.pub"), "mine");
  EXPECT_FALSE(ts::exists(dir + "/p.key"));
  EXPECT_EQ(pack("keygen").status, 2);
}

TEST_F(PackSign, SignAndVerifyEndToEnd) {
  ASSERT_EQ(pack("keygen a").status, 0);
  ASSERT_EQ(pack("keygen b").status, 0);
  ts::run_result r = pack("-o fw.bin --cmd cmd --ker ker --date 2024/1/2 --sign a.key");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string signed_a = ts::read_file(img);
  r = pack("verify --pub a.pub fw.bin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "upfw-pack: fw.bin: good signature\n");
  r = pack("verify --pub b.pub fw.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "upfw-pack: fw.bin: signed with an unknown key\n");
  EXPECT_EQ(pack("verify --pub b.pub --pub a.pub fw.bin").status, 0);

  // The signed image is the unsigned one with the block behind it.
  ASSERT_EQ(pack("-o plain.bin --cmd cmd --ker ker --date 2024/1/2").status, 0);
  const std::string plain = ts::read_file(dir + "/plain.bin");
  EXPECT_EQ(signed_a.substr(0, plain.size()), plain);
  r = pack("verify --pub a.pub plain.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no signature block"), std::string::npos) << r.err;

  // sign replaces the block: same length, now b's.
  r = pack("sign --key b.key fw.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ts::read_file(img).size(), signed_a.size());
  EXPECT_EQ(pack("verify --pub b.pub fw.bin").status, 0);
  EXPECT_EQ(pack("verify --pub a.pub fw.bin").status, 1);
  ASSERT_EQ(pack("sign --key a.key plain.bin").status, 0);
  EXPECT_EQ(ts::read_file(dir + "/plain.bin"), signed_a);

  // A changed payload byte names its slot.
  std::string changed = signed_a;
  changed[2048 + 2048 + 10] ^= 1;
  ts::write_file(img, changed);
  r = pack("verify --pub a.pub fw.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "upfw-pack: fw.bin: payload changed since signing (slot ker)\n");
}

// Format 2: a security version and several keys over the same bytes;
// verify names the security version and which given key made each
// signature; sign --key ... replaces a block of either format.
TEST_F(PackSign, SecurityVersionAndSeveralKeys) {
  for (const char *k : {"old", "new", "other"}) ASSERT_EQ(pack(std::string("keygen ") + k).status, 0);
  ts::run_result r = pack("-o fw.bin --cmd cmd --ker ker --date 2024/1/2 --sign old.key --sign new.key "
                          "--security-version 4294967295");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(pack("-o plain.bin --cmd cmd --ker ker --date 2024/1/2").status, 0);
  const size_t image_size = ts::read_file(dir + "/plain.bin").size();
  // 68 bytes, 2 digests, 2 signatures
  EXPECT_EQ(ts::read_file(img).size(), image_size + 68 + 2 * 36 + 2 * 72);
  for (const char *pub : {"old.pub", "new.pub"}) {
    r = pack(std::string("verify --pub ") + pub + " fw.bin");
    EXPECT_EQ(r.status, 0) << pub << r.err;
    EXPECT_EQ(0u, r.out.find("upfw-pack: fw.bin: good signature\nupfw-pack: fw.bin: security version 4294967295\n"))
        << r.out;
  }
  r = pack("verify --pub other.pub --pub new.pub fw.bin");
  EXPECT_EQ(r.status, 0);
  const size_t first = r.out.find(" (none of the given keys)\n");
  const size_t second = r.out.find(" (new.pub)\n");
  EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << r.out;
  EXPECT_EQ(pack("verify --pub other.pub fw.bin").err, "upfw-pack: fw.bin: signed with an unknown key\n");

  // sign: one key with a security version is format 2; one key alone is
  // format 1 again, exactly the image --sign made.
  r = pack("sign --key new.key --security-version 2 fw.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ts::read_file(img).size(), image_size + 68 + 2 * 36 + 72);
  r = pack("verify --pub new.pub fw.bin");
  EXPECT_NE(r.out.find("security version 2\n"), std::string::npos) << r.out;
  EXPECT_EQ(pack("verify --pub old.pub fw.bin").status, 1);
  ASSERT_EQ(pack("sign --key old.key fw.bin").status, 0);
  ASSERT_EQ(pack("-o one.bin --cmd cmd --ker ker --date 2024/1/2 --sign old.key").status, 0);
  EXPECT_EQ(ts::read_file(img), ts::read_file(dir + "/one.bin"));
  EXPECT_EQ(pack("verify --pub old.pub fw.bin").out, "upfw-pack: fw.bin: good signature\n");
}

// Bad keys and arguments: a message, and no image left half signed.
TEST_F(PackSign, BadKeysAndArguments) {
  ASSERT_EQ(pack("keygen a").status, 0);
  struct {
    const char *what;
    std::string args;
    int status;
  } cases[] = {
      {"public key to sign with", "-o fw.bin --ker ker --sign a.pub", 1},
      {"missing key", "-o fw.bin --ker ker --sign none.key", 1},
      {"sign without key", "sign fw.bin", 2},
      {"sign with two images", "sign --key a.key fw.bin fw.bin", 2},
      {"verify without key", "verify fw.bin", 2},
      {"secret key to verify with", "verify --pub a.key fw.bin", 1},
      {"verify a missing image", "verify --pub a.pub none.bin", 1},
      {"security version without a key", "-o fw.bin --ker ker --security-version 3", 2},
      {"security version not decimal", "-o fw.bin --ker ker --sign a.key --security-version 0x3", 2},
      {"security version past 32 bits", "-o fw.bin --ker ker --sign a.key --security-version 4294967296", 2},
      {"negative security version", "-o fw.bin --ker ker --sign a.key --security-version -1", 2},
      {"the same key twice", "-o fw.bin --ker ker --sign a.key --sign a.key", 1},
      {"five keys", "-o fw.bin --ker ker --sign a.key --sign a.key --sign a.key --sign a.key --sign a.key", 2},
      {"sign: security version without a value", "sign --key a.key --security-version", 2},
  };
  for (const auto &c : cases) {
    ts::run_result r = pack(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_NE(r.err.find("upfw-pack"), std::string::npos) << c.what << ": " << r.err;
    if (c.args[0] == '-') {
      EXPECT_FALSE(ts::exists(img)) << c.what;
    }
  }
  // Signing a file that is no image leaves it as it was.
  ts::write_file(img, "short");
  ts::run_result r = pack("sign --key a.key fw.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not an image"), std::string::npos) << r.err;
  EXPECT_EQ(ts::read_file(img), "short");
}

}  // namespace

#endif
