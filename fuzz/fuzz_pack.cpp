// Fuzz target for upfw-pack's input: its options and their values, the
// payload, image and key files it reads.
//
// Input: byte 0 chooses what runs (its value modulo 4), the rest is:
//   0  the packing options, cut at NUL bytes (after the program name). When
//      they parse, the image is written in a folder of its own: every
//      payload file is made there holding its option's value text, the
//      output and the signing key are that folder's; a signed image must
//      then verify, and the header must hold what the options said.
//   1  an image: signed with the folder's key; when signing succeeds, the
//      image must verify with the matching public key.
//   2  an image, verified as it is.
//   3  key files: a public key text and a secret key text (cut at the first
//      NUL), used by verify and sign on a small image.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/fwwords.h"
#include "fuzz/parsers_support.h"
#include "image/upfw_image.h"
#include "tools/pack/pack_image.h"
#include "tools/pack/pack_sign.h"

namespace {

// The packer's folder: its key pair made once.
struct folder : fz::scratch_dir {
  bool ready = false;
  folder() {
    fz::words args({"keygen", path("/k")});
    ready = made && pack_keygen_main(args.argc(), args.argv()) == 0;
  }
};

// The sign and verify commands set optind to 1, which continues the GNU
// parser's scan where the last one stopped, possibly inside a word of an
// earlier input: one empty scan from optind 0 starts it afresh. (The tool
// itself parses once per process.)
void restart_getopt(void) {
  char prog[] = "upfw-pack";
  char *argv[] = {prog, nullptr};
  optind = 0;
  while (getopt(1, argv, "") != -1) {
  }
}

int run(const std::vector<std::string> &words, int (*main_fn)(int, char **)) {
  restart_getopt();
  fz::words args(words);
  return main_fn(args.argc(), args.argv());
}

int verify(const std::string &pub, const std::string &image) {
  return run({"verify", "--pub", pub, image}, pack_verify_main);
}

int sign(const std::string &key, const std::string &image) {
  return run({"sign", "--key", key, image}, pack_sign_main);
}

// Version and date words come back whole from their text forms.
void check_words(const pack_options &o) {
  char text[32];
  uint32_t again = 0;
  if (ver_parse(ver_format(o.default_version, text, sizeof text), &again) != 0 || again != o.default_version) abort();
  if (date_parse(date_format(o.date, text, sizeof text), &again) != 0 || again != o.date) abort();
}

void check_header(const pack_options &o, const std::string &image_path) {
  const int fd = open(image_path.c_str(), O_RDONLY);
  if (fd < 0) abort();
  upfw_header h;
  const image_header_read got = image_read_header(fd, &h);
  close(fd);
  if (got != IMAGE_HEADER_OK || h.ai_upfw_val != o.ai_mask) abort();
  uint64_t pos = UPFW_HEADER_SIZE;
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    const upfw_slot &s = h.slots[i];
    if (s.version != (o.version_set[i] ? o.version[i] : o.default_version)) abort();
    if (o.payload[i] == nullptr) continue;
    if (s.offset != pos || s.size == 0 || s.size % slot_pad_unit(i) != 0 || s.date != o.date) abort();
    pos += s.size;
  }
}

void pack_options_input(const folder &f, const uint8_t *data, size_t size) {
  fz::words args(data, size, '\0', "upfw-pack");
  pack_options o;
  optind = 0;
  if (parse_pack_options(args.argc(), args.argv(), &o) >= 0) return;
  check_words(o);
  // Every file the options name stays inside the folder.
  std::string payloads[UPFW_SLOT_COUNT];
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    if (o.payload[i] == nullptr) continue;
    const std::string rel = "/p" + std::to_string(i);
    f.put(rel.c_str(), o.payload[i]);
    payloads[i] = f.path(rel.c_str());
    o.payload[i] = payloads[i].c_str();
  }
  const std::string out = f.path("/out.bin"), key = f.path("/k.key");
  o.out = out.c_str();
  if (pack_write_image(o) != 0) {
    if (access(o.out, F_OK) == 0) abort();  // a failed image is never left behind
    return;
  }
  check_header(o, out);
  if (o.sign_count > 0) {
    if (sign(key, out) != 0 || verify(f.path("/k.pub"), out) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fz::quiet out;
  static folder f;
  if (!f.ready) abort();
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string image = f.path("/img.bin"), pub = f.path("/k.pub"), key = f.path("/k.key");
  out.begin();
  switch (data[0] % 4) {
    case 0:
      pack_options_input(f, data + 1, size - 1);
      break;
    case 1:
      f.put("/img.bin", rest);
      if (sign(key, image) == 0 && verify(pub, image) != 0) abort();
      break;
    case 2:
      f.put("/img.bin", rest);
      verify(pub, image);
      break;
    case 3: {
      const size_t cut = rest.find('\0');
      const std::string fuzz_pub = f.path("/fuzz.pub"), fuzz_key = f.path("/fuzz.key");
      f.put("/fuzz.pub", rest.substr(0, cut));
      f.put("/fuzz.key", cut == std::string::npos ? "" : rest.substr(cut + 1));
      f.put("/img.bin", std::string(UPFW_HEADER_SIZE, '\0'));
      sign(fuzz_key, image);
      verify(fuzz_pub, image);
      break;
    }
  }
  out.end();
  return 0;
}
