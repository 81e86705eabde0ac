// The signature block against tampering: the strict parser on damaged
// blocks, and the full check on signed images with one byte changed in
// each part that the signature covers.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <unistd.h>

#include "common/le.h"
#include "image/upfw_image.h"
#include "tests/support/test_support.h"
#include "trust/sig_block.h"
#include "trust/sig_keys.h"
#include "trust/sig_verify.h"

namespace {

// An image with payloads in cmd, ker and fs (slot 4 named, no payload),
// signed with a fresh key; `file` holds its bytes.
class SignedImage : public testing::Test {
 protected:
  void SetUp() override {
    dir = ts::make_temp_dir("upfw-sig-");
    ASSERT_FALSE(dir.empty());
    path = dir + "/fw.bin";
    ASSERT_TRUE(sig_keygen(&key));
    ASSERT_TRUE(sig_keygen(&other));
    upfw_header h;
    memset(&h, 0, sizeof h);
    uint32_t at = UPFW_HEADER_SIZE;
    std::string payloads;
    for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
      snprintf(h.slots[i].name, sizeof h.slots[i].name, "%s", slot_table[i]);
      const uint32_t size = i == UPFW_CMD ? 2048 : i == UPFW_KER ? 4096 : i == UPFW_FS ? 2048 : 0;
      if (!size) continue;
      h.slots[i].offset = at;
      h.slots[i].size = size;
      for (uint32_t k = 0; k < size; k++) payloads += static_cast<char>(k * 7 + i);
      at += size;
    }
    uint8_t head[UPFW_HEADER_SIZE];
    image_encode_header(&h, head);
    unsigned_image = std::string(reinterpret_cast<char *>(head), sizeof head) + payloads;
    file = sign(unsigned_image, key);
    ASSERT_FALSE(file.empty());
  }
  void TearDown() override { ts::remove_tree(dir); }

  // The bytes with a block by k; a block already there is replaced.
  std::string sign(const std::string &bytes, const sig_secret_key &k) {
    ts::write_file(path, bytes);
    const int fd = open(path.c_str(), O_RDWR);
    sig_block b;
    uint64_t image_size = 0;
    const sig_result r = sig_sign_image(fd, k, &b, &image_size);
    close(fd);
    if (r != SIG_OK) return "";
    uint8_t block[SIG_MAX_SIZE];
    const size_t n = sig_encode(b, block, sizeof block);
    return bytes.substr(0, image_size) + std::string(reinterpret_cast<char *>(block), n);
  }

  // The full check of bytes against keys[n].
  sig_result verify(const std::string &bytes, const sig_public_key *keys, size_t n, int *bad_slot) {
    ts::write_file(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    const sig_result r = sig_verify_image(fd, keys, n, bad_slot);
    close(fd);
    return r;
  }

  upfw_header header_of(const std::string &bytes) {
    upfw_header h;
    image_decode_header(reinterpret_cast<const uint8_t *>(bytes.data()), &h);
    return h;
  }

  sig_result parse(const std::string &bytes, const upfw_header &h, size_t tail_len = SIG_MAX_SIZE) {
    sig_block b;
    if (tail_len > bytes.size()) tail_len = bytes.size();
    const uint8_t *tail = reinterpret_cast<const uint8_t *>(bytes.data()) + bytes.size() - tail_len;
    return sig_parse(tail, tail_len, bytes.size(), h, &b);
  }

  size_t block_at() const { return unsigned_image.size(); }

  std::string dir, path, unsigned_image, file;
  sig_secret_key key, other;
};

std::string with_byte(std::string s, size_t at, uint8_t x) {
  s[at] = static_cast<char>(s[at] ^ x);
  return s;
}

std::string with_le32(std::string s, size_t at, uint32_t v) {
  le32_put(reinterpret_cast<uint8_t *>(&s[at]), v);
  return s;
}

TEST_F(SignedImage, ParserNamesEachFaultOfTheBlock) {
  const size_t b = block_at();
  const size_t len = file.size() - b;
  ASSERT_EQ(len, SIG_MIN_SIZE + 3 * SIG_ENTRY_SIZE);
  const upfw_header h = header_of(file);
  upfw_header extra = h;  // one more slot with a payload than the block has digests
  extra.slots[UPFW_TOOL].offset = 2048;
  extra.slots[UPFW_TOOL].size = 2048;
  upfw_header past = h;  // the fs payload reaches into the block
  past.slots[UPFW_FS].size += 2048;
  struct {
    const char *what;
    std::string bytes;
    upfw_header header;
    sig_result want;
  } cases[] = {
      {"good block", file, h, SIG_OK},
      {"unsigned image", unsigned_image, h, SIG_BAD_LENGTH},
      {"length not a block length", with_le32(file, file.size() - 4, static_cast<uint32_t>(len + 1)), h,
       SIG_BAD_LENGTH},
      {"length of 4 GiB", with_le32(file, file.size() - 4, 0xFFFFFFFFu), h, SIG_BAD_LENGTH},
      {"length into the header", file.substr(0, 2047) + file.substr(b), h, SIG_OUT_OF_FILE},
      {"length past the block's magic", with_le32(file, file.size() - 4, static_cast<uint32_t>(len + 36)), h,
       SIG_BAD_MAGIC},
      {"magic", with_byte(file, b + 3, 0x20), h, SIG_BAD_MAGIC},
      {"version", with_le32(file, b + 8, 2), h, SIG_BAD_VERSION},
      {"count against length", with_le32(file, b + 60, 2), h, SIG_COUNT_LENGTH},
      {"count past the slots", with_le32(file, b + 60, 0x10000003u), h, SIG_COUNT_LENGTH},
      {"image size", with_byte(file, b + 20, 1), h, SIG_IMAGE_SIZE},
      {"bytes inserted before the block", file.substr(0, b) + "x" + file.substr(b), h, SIG_IMAGE_SIZE},
      {"header with another payload", file, extra, SIG_SLOT_COUNT},
      {"digest of another slot", with_le32(file, b + 64 + SIG_ENTRY_SIZE, UPFW_TOOL), h, SIG_SLOT_LIST},
      {"payload past the image", file, past, SIG_SLOT_RANGE},
  };
  for (const auto &c : cases) EXPECT_EQ(parse(c.bytes, c.header), c.want) << c.what;

  // Fewer bytes at hand than the block's length: cut short, never read past.
  EXPECT_EQ(parse(file, h, len - 1), SIG_SHORT);
  EXPECT_EQ(parse(file, h, 3), SIG_SHORT);
  // Garbage at the end of a file is never taken for a block.
  std::string garbage = unsigned_image;
  for (unsigned seed = 1; seed <= 64; seed++) {
    for (size_t i = 0; i < SIG_MAX_SIZE; i++) garbage[garbage.size() - 1 - i] = static_cast<char>(i * seed + seed);
    EXPECT_FALSE(sig_block_present(parse(garbage, h))) << seed;
  }
}

TEST_F(SignedImage, VerifierCatchesEveryTamperedByte) {
  const size_t b = block_at();
  const upfw_header h = header_of(file);
  struct {
    const char *what;
    std::string bytes;
    sig_result want;
    int slot;
  } cases[] = {
      {"good image", file, SIG_OK, -1},
      {"cmd payload", with_byte(file, h.slots[UPFW_CMD].offset + 5, 1), SIG_SLOT_DIGEST, UPFW_CMD},
      {"ker payload, last byte", with_byte(file, h.slots[UPFW_KER].offset + 4095, 0x80), SIG_SLOT_DIGEST, UPFW_KER},
      {"fs payload", with_byte(file, h.slots[UPFW_FS].offset, 1), SIG_SLOT_DIGEST, UPFW_FS},
      {"header: reserved byte", with_byte(file, 2000, 1), SIG_HEADER_DIGEST, -1},
      {"header: fs version", with_byte(file, 3 * 80 + 8, 1), SIG_HEADER_DIGEST, -1},
      {"header: AI mask", with_byte(file, 560, 0x10), SIG_HEADER_DIGEST, -1},
      {"header: ker crc", with_byte(file, 2 * 80 + 76, 1), SIG_HEADER_DIGEST, -1},
      {"signature", with_byte(file, file.size() - 4 - 30, 1), SIG_BAD_SIGNATURE, -1},
      {"block: header digest", with_byte(file, b + 28, 1), SIG_BAD_SIGNATURE, -1},
      {"block: slot digest", with_byte(file, b + 64 + 4, 1), SIG_BAD_SIGNATURE, -1},
      {"block: key id", with_byte(file, b + 12, 1), SIG_UNKNOWN_KEY, -1},
      {"block cut short", file.substr(0, file.size() - 1), SIG_BAD_LENGTH, -1},
      {"bytes after the block", file + std::string(4, '\0'), SIG_BAD_LENGTH, -1},
  };
  for (const auto &c : cases) {
    int slot = 99;
    EXPECT_EQ(verify(c.bytes, &key.pub, 1, &slot), c.want) << c.what;
    EXPECT_EQ(slot, c.slot) << c.what;
  }

  // The key is found by its id among several; a key it does not name fails.
  int slot = 0;
  const sig_public_key both[] = {other.pub, key.pub};
  EXPECT_EQ(verify(file, both, 2, &slot), SIG_OK);
  EXPECT_EQ(verify(file, &other.pub, 1, &slot), SIG_UNKNOWN_KEY);
  EXPECT_EQ(verify(file, nullptr, 0, &slot), SIG_UNKNOWN_KEY);
  // A block of one key with the id of another: the signature decides.
  sig_public_key forged = other.pub;
  memcpy(forged.id, key.pub.id, sizeof forged.id);
  EXPECT_EQ(verify(file, &forged, 1, &slot), SIG_BAD_SIGNATURE);
}

// Signing again replaces the block; an edited header signed again passes.
TEST_F(SignedImage, SigningAgainReplacesTheBlock) {
  const std::string again = sign(file, other);
  EXPECT_EQ(again.size(), file.size());
  EXPECT_EQ(again.substr(0, block_at()), unsigned_image);
  int slot = 0;
  EXPECT_EQ(verify(again, &other.pub, 1, &slot), SIG_OK);
  EXPECT_EQ(verify(again, &key.pub, 1, &slot), SIG_UNKNOWN_KEY);

  // Header edited to drop the fs payload: the old block no longer fits it,
  // a new signature has two digests.
  std::string edited = file;
  memset(&edited[3 * 80], 0, 8);
  const std::string resigned = sign(edited, key);
  EXPECT_EQ(resigned.size(), block_at() + SIG_MIN_SIZE + 2 * SIG_ENTRY_SIZE);
  EXPECT_EQ(verify(resigned, &key.pub, 1, &slot), SIG_OK);
}

// What the update run does with the bytes it reads anyway: the header and
// each payload fed in pieces give the signed digests.
TEST_F(SignedImage, DigestsFedInPiecesMatchTheBlock) {
  const upfw_header h = header_of(file);
  sig_block b;
  ASSERT_EQ(parse(file, h), SIG_OK);
  const uint8_t *tail = reinterpret_cast<const uint8_t *>(file.data()) + block_at();
  ASSERT_EQ(sig_parse(tail, file.size() - block_at(), file.size(), h, &b), SIG_OK);
  ASSERT_EQ(sig_check_signature(b, &key.pub, 1), SIG_OK);
  EXPECT_EQ(sig_check_header(b, reinterpret_cast<const uint8_t *>(file.data())), SIG_OK);
  for (int i : {UPFW_CMD, UPFW_KER, UPFW_FS}) {
    sig_hash hash;
    sig_hash_begin(&hash);
    for (uint32_t at = 0; at < h.slots[i].size; at += 1000) {
      sig_hash_feed(&hash, file.data() + h.slots[i].offset + at, std::min<uint32_t>(1000, h.slots[i].size - at));
    }
    uint8_t digest[SIG_DIGEST_SIZE];
    sig_hash_end(&hash, digest);
    EXPECT_EQ(sig_check_slot(b, i, digest), SIG_OK) << i;
    digest[0] ^= 1;
    EXPECT_EQ(sig_check_slot(b, i, digest), SIG_SLOT_DIGEST) << i;
  }
  uint8_t digest[SIG_DIGEST_SIZE] = {};
  EXPECT_EQ(sig_check_slot(b, UPFW_TOOL, digest), SIG_SLOT_LIST);
}

TEST(SigKeys, KeyFilesRoundTripAndRefuseDamage) {
  sig_secret_key k, back;
  ASSERT_TRUE(sig_keygen(&k));
  char pub[SIG_KEY_TEXT_SIZE], sec[SIG_KEY_TEXT_SIZE];
  const size_t pub_len = sig_format_public(k.pub, pub, sizeof pub);
  const size_t sec_len = sig_format_secret(k, sec, sizeof sec);
  ASSERT_EQ(pub_len, 20u + 64 + 1);
  ASSERT_EQ(sec_len, 20u + 128 + 1);
  sig_public_key p;
  ASSERT_TRUE(sig_parse_public(pub, pub_len, &p));
  EXPECT_EQ(memcmp(&p, &k.pub, sizeof p), 0);
  ASSERT_TRUE(sig_parse_secret(sec, sec_len - 1, &back));  // no line end
  EXPECT_EQ(memcmp(&back, &k, sizeof back), 0);
  EXPECT_EQ(sig_format_public(k.pub, pub, 85), 0u);  // no room for the NUL

  std::string other_half(sec, sec_len);
  other_half[20 + 64] = other_half[20 + 64] == '0' ? '1' : '0';  // public half of another key
  const std::string bad[] = {
      std::string(pub, pub_len - 2) + "\n",            // one digit short
      std::string(pub, pub_len - 1) + "0\n",           // one digit over
      "upfw-ed25519-secret " + std::string(pub + 20),  // a public key under the secret tag
      std::string(pub, pub_len - 3) + "g0\n",          // not hex
  };
  for (const std::string &t : bad) EXPECT_FALSE(sig_parse_public(t.data(), t.size(), &p)) << t;
  EXPECT_FALSE(sig_parse_public(sec, sec_len, &p));
  EXPECT_FALSE(sig_parse_secret(pub, pub_len, &back));
  EXPECT_FALSE(sig_parse_secret(other_half.data(), other_half.size(), &back));
}

}  // namespace

namespace {

// Blocks of format 2: signed by up to four keys with a security version.
class SignedImage2 : public SignedImage {
 protected:
  std::string sign2(const std::string &bytes, std::initializer_list<const sig_secret_key *> by, uint32_t sv) {
    sig_secret_key keys[SIG_MAX_SIGNERS];
    size_t n = 0;
    for (const sig_secret_key *k : by) keys[n++] = *k;
    ts::write_file(path, bytes);
    const int fd = open(path.c_str(), O_RDWR);
    sig_block b;
    uint64_t image_size = 0;
    const sig_result r = sig_sign_image(fd, keys, n, {SIG_VERSION_2, sv}, &b, &image_size);
    close(fd);
    if (r != SIG_OK) return "";
    uint8_t block[SIG_MAX_SIZE];
    const size_t len = sig_encode(b, block, sizeof block);
    return bytes.substr(0, image_size) + std::string(reinterpret_cast<char *>(block), len);
  }
  // Where signature i of a format-2 block over the test image (3 digests)
  // starts.
  size_t signer_at(size_t i) const {
    return block_at() + SIG2_FIXED_SIZE + 3 * SIG_ENTRY_SIZE + 4 + i * SIG2_SIGNER_SIZE;
  }
};

}  // namespace

TEST_F(SignedImage2, LayoutSecurityVersionAndParserFaults) {
  const std::string two = sign2(unsigned_image, {&key, &other}, 0x01020304);
  ASSERT_FALSE(two.empty());
  const size_t b = block_at();
  const size_t len = two.size() - b;
  ASSERT_EQ(len, 68u + 3 * 36 + 2 * 72);
  EXPECT_EQ(le32_get(reinterpret_cast<const uint8_t *>(two.data()) + b + 8), 2u);
  EXPECT_EQ(le32_get(reinterpret_cast<const uint8_t *>(two.data()) + b + 12), 0x01020304u);
  EXPECT_EQ(two.substr(signer_at(0), 8), std::string(reinterpret_cast<const char *>(key.pub.id), 8));
  EXPECT_EQ(two.substr(signer_at(1), 8), std::string(reinterpret_cast<const char *>(other.pub.id), 8));
  sig_block parsed;
  const upfw_header h = header_of(two);
  ASSERT_EQ(sig_parse(reinterpret_cast<const uint8_t *>(two.data()) + b, len, two.size(), h, &parsed), SIG_OK);
  EXPECT_EQ(parsed.security_version, 0x01020304u);
  EXPECT_EQ(parsed.signer_count, 2u);
  // Format 1 reads as security version 0 with one signature.
  ASSERT_EQ(sig_parse(reinterpret_cast<const uint8_t *>(file.data()) + b, file.size() - b, file.size(), h, &parsed),
            SIG_OK);
  EXPECT_EQ(parsed.security_version, 0u);
  EXPECT_EQ(parsed.signer_count, 1u);

  const size_t k_at = signer_at(0) - 4;
  std::string dup = two;  // the second signature under the first key's id
  memcpy(&dup[signer_at(1)], key.pub.id, 8);
  std::string one_more = two;  // k = 3 with a 2-signature length
  le32_put(reinterpret_cast<uint8_t *>(&one_more[k_at]), 3);
  struct {
    const char *what;
    std::string bytes;
    sig_result want;
  } cases[] = {
      {"version 1 at a format-2 length", with_le32(two, b + 8, 1), SIG_BAD_VERSION},
      {"version 3", with_le32(two, b + 8, 3), SIG_BAD_VERSION},
      {"one key twice", dup, SIG_SIGNER_LIST},
      {"k against length", one_more, SIG_COUNT_LENGTH},
      {"no signature (k 0, length of two more digests)", with_le32(two, k_at, 0), SIG_COUNT_LENGTH},
      {"digest count past the slots", with_le32(two, b + 56, 0x40000003u), SIG_COUNT_LENGTH},
      {"image size", with_byte(two, b + 16, 1), SIG_IMAGE_SIZE},
      {"digest of another slot", with_le32(two, b + 60 + SIG_ENTRY_SIZE, UPFW_TOOL), SIG_SLOT_LIST},
  };
  for (const auto &c : cases) EXPECT_EQ(parse(c.bytes, h), c.want) << c.what;

  // k of 0 and of 5 at lengths that fit them: the list itself is refused.
  const auto with_k = [&](uint32_t k) {
    std::string t = two.substr(0, k_at) + std::string(4 + 72 * k + 4, '\x11');
    le32_put(reinterpret_cast<uint8_t *>(&t[k_at]), k);
    le32_put(reinterpret_cast<uint8_t *>(&t[t.size() - 4]), static_cast<uint32_t>(t.size() - b));
    return t;
  };
  EXPECT_EQ(parse(with_k(0), h), SIG_SIGNER_LIST);
  EXPECT_EQ(parse(with_k(5), h), SIG_SIGNER_LIST);
  // Signing refuses what the format cannot carry.
  ts::write_file(path, unsigned_image);
  const int fd = open(path.c_str(), O_RDONLY);
  sig_block out;
  uint64_t size = 0;
  const sig_secret_key same[] = {key, key};
  EXPECT_EQ(sig_sign_image(fd, same, 2, {SIG_VERSION_2, 1}, &out, &size), SIG_SIGNER_LIST);
  const sig_secret_key pair[] = {key, other};
  EXPECT_EQ(sig_sign_image(fd, pair, 2, {SIG_VERSION, 0}, &out, &size), SIG_SIGNER_LIST);
  close(fd);
}

// Two keys over the same bytes: accepted by a store with either or both,
// refused by one with neither; a stored key's bad signature refuses the
// image whatever else signed it.
TEST_F(SignedImage2, TwoKeysAgainstStoresAndABadSecondSignature) {
  const std::string two = sign2(unsigned_image, {&key, &other}, 7);
  ASSERT_FALSE(two.empty());
  sig_secret_key third;
  ASSERT_TRUE(sig_keygen(&third));
  const std::string bad_second = with_byte(two, signer_at(1) + 8 + 10, 1);
  const std::string bad_first = with_byte(two, signer_at(0) + 8 + 10, 1);
  const std::string changed_sv = with_le32(two, block_at() + 12, 8);
  const sig_public_key old_only[] = {key.pub}, new_only[] = {other.pub}, both[] = {other.pub, key.pub},
                       neither[] = {third.pub};
  struct {
    const char *what;
    const std::string &bytes;
    const sig_public_key *keys;
    size_t n;
    sig_result want;
  } cases[] = {
      {"old key stored", two, old_only, 1, SIG_OK},
      {"new key stored", two, new_only, 1, SIG_OK},
      {"both stored", two, both, 2, SIG_OK},
      {"neither stored", two, neither, 1, SIG_UNKNOWN_KEY},
      {"bad second, first stored", bad_second, old_only, 1, SIG_OK},
      {"bad second, both stored", bad_second, both, 2, SIG_BAD_SIGNATURE},
      {"bad second, second stored", bad_second, new_only, 1, SIG_BAD_SIGNATURE},
      {"bad first, second stored", bad_first, new_only, 1, SIG_OK},
      {"security version changed", changed_sv, both, 2, SIG_BAD_SIGNATURE},
      {"security version changed, one key", changed_sv, new_only, 1, SIG_BAD_SIGNATURE},
      {"format 1 by the old key, new stored", file, new_only, 1, SIG_UNKNOWN_KEY},
      {"format 1 by the old key, both stored", file, both, 2, SIG_OK},
  };
  for (const auto &c : cases) {
    int slot = 99;
    sig_block b;
    sig_signer_check found[SIG_MAX_SIGNERS];
    ts::write_file(path, c.bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(sig_verify_image(fd, c.keys, c.n, &slot, &b, found), c.want) << c.what;
    close(fd);
  }
  // The findings name the key each signature belongs to.
  sig_block b;
  sig_signer_check found[SIG_MAX_SIGNERS];
  ts::write_file(path, bad_second);
  int slot = 0;
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(sig_verify_image(fd, both, 2, &slot, &b, found), SIG_BAD_SIGNATURE);
  close(fd);
  EXPECT_EQ(b.security_version, 7u);
  EXPECT_EQ(found[0].key, 1);
  EXPECT_TRUE(found[0].good);
  EXPECT_EQ(found[1].key, 0);
  EXPECT_FALSE(found[1].good);
}
