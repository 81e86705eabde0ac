// upfw-pack's image builder: the packing options and the writing of the
// header and the padded payloads.
#include "tools/pack/pack_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crc32.h"
#include "common/fwtypes.h"
#include "common/fwwords.h"

namespace {

// Size of the one copy buffer. append_payload reads and pads in chunks of this size, so a payload
// of any length needs no more memory than this.
constexpr size_t k_buf_size = 64 * 1024;


// Goes to stdout for --help and to stderr before a failing exit status.
void usage(FILE *to) {
  fprintf(to,
          "Usage: upfw-pack -o OUT [--SLOT FILE]... [--version V] [--SLOT-version V]...\n"
          "                 [--date Y/M/D] [--ai-mask N] [--sign NAME.key]... [--security-version N]\n"
          "                 [--list]\n"
          "       upfw-pack keygen NAME\n"
          "       upfw-pack sign --key NAME.key [--key NAME.key]... [--security-version N] IMAGE\n"
          "       upfw-pack verify --pub NAME.pub [--pub NAME.pub]... IMAGE\n"
          "Builds an update image: a 2048-byte header and the payloads in slot order.\n"
          "\n"
          "  -o, --out OUT        image file to write (replaced when it exists)\n"
          "  --SLOT FILE          payload of a slot; SLOT is one of\n"
          "                       cmd, bld, ker, fs, tool, bld2, ai\n"
          "  --version V          version word of every slot (default 0.0.0.0)\n"
          "  --SLOT-version V     version word of one slot, e.g. --fs-version 45.7.0.81\n"
          "                       V is a.b.c.d (bytes, most significant first) or 0xHEX\n"
          "  --date Y/M/D         date of the payloads (default: today)\n"
          "  --ai-mask N          AI-type mask at header offset 560 (decimal or 0xHEX;\n"
          "                       e.g. 0x10 for type 00/50/60, 0x100 for type 40)\n"
          "  --sign NAME.key      sign the image with this secret key (up to four keys,\n"
          "                       each signing the same bytes)\n"
          "  --security-version N security version carried by the signature (decimal);\n"
          "                       cameras whose floor is above it refuse the image\n"
          "  --list               list the written image\n"
          "  -h, --help           this text\n"
          "\n"
          "Boot-loader payloads (bld, bld2) are padded with 0xFF to a multiple of\n"
          "131072 bytes, every other payload to a multiple of 2048 bytes.\n"
          "\n"
          "keygen writes a new key pair, NAME.key (secret, mode 0600) and NAME.pub;\n"
          "it never overwrites a file. sign adds a signature block to an image or\n"
          "replaces its block; verify exits 0 only for a good signature by one of\n"
          "the given public keys. One key without --security-version writes a block\n"
          "of format 1; more keys or a security version write format 2.\n");
}

// Base 0 lets "16", "0x10" and "020" all give 16. A leading '-' is refused up front because
// strtoull would accept it and wrap the value. errno catches values past 64 bits, and a non-empty
// *end catches trailing text.
bool parse_mask(const char *text, uint64_t *out) {
  char *end = nullptr;
  if (!*text || *text == '-') return false;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// struct tm counts years from 1900 and months from 0, hence the +1900 and +1 before date_word.
uint32_t today(void) {
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  return date_word(static_cast<unsigned>(tm_now.tm_year + 1900), static_cast<unsigned>(tm_now.tm_mon + 1),
                   static_cast<unsigned>(tm_now.tm_mday));
}

// Loops over short writes and retries a write interrupted by a signal. On false, errno still holds
// the failing write's error for the caller's message.
bool write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Appends one payload file to the image at the current position, padded
// with 0xFF to a multiple of unit; fills in the slot's size and crc32.
// Returns 0, or -1 after a message.
int append_payload(int out, const char *file, uint32_t unit, uint64_t room, unsigned char *buf,
                   upfw_slot *slot) {
  int in = open(file, O_RDONLY);
  if (in < 0) {
    fprintf(stderr, "upfw-pack: %s: %s\n", file, strerror(errno));
    return -1;
  }
  uint64_t length = 0;
  uint32_t crc = 0;
  // Streams the file in k_buf_size chunks, copying each one to the image and folding it into the
  // running crc, so the payload is never held whole in memory.
  for (;;) {
    ssize_t got = read(in, buf, k_buf_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "upfw-pack: %s: %s\n", file, strerror(errno));
      close(in);
      return -1;
    }
    if (got == 0) break;
    length += static_cast<uint64_t>(got);
    // room is the space left below 4 GiB. The check runs before the write, so an oversized payload
    // stops early; with pos at 0xFFFF0000, only 0xFFFF bytes fit.
    if (length > room) {
      fprintf(stderr, "upfw-pack: %s: the image would pass 4 GiB\n", file);
      close(in);
      return -1;
    }
    crc = crc32(crc, buf, static_cast<size_t>(got));
    if (!write_all(out, buf, static_cast<size_t>(got))) {
      fprintf(stderr, "upfw-pack: write: %s\n", strerror(errno));
      close(in);
      return -1;
    }
  }
  close(in);
  // A slot that names a file with no bytes is refused rather than recorded with size 0.
  if (length == 0) {
    fprintf(stderr, "upfw-pack: %s: empty payload\n", file);
    return -1;
  }
  // Rounds up to whole units: 5000 bytes with a unit of 2048 give (5000 + 2047) / 2048 = 3 units,
  // so 6144 bytes and 1144 bytes of padding.
  uint64_t padded = (length + unit - 1) / unit * unit;
  // The rounding can cross the limit even when the raw length fitted.
  if (padded > room) {
    fprintf(stderr, "upfw-pack: %s: the image would pass 4 GiB\n", file);
    return -1;
  }
  // buf's payload bytes are no longer needed, so it becomes the fill source. The padding is fed to
  // crc too, so the stored crc32 covers all size bytes of the slot, not just the file.
  memset(buf, 0xFF, k_buf_size);
  for (uint64_t fill = padded - length; fill > 0;) {
    size_t n = fill < k_buf_size ? static_cast<size_t>(fill) : k_buf_size;
    crc = crc32(crc, buf, n);
    if (!write_all(out, buf, n)) {
      fprintf(stderr, "upfw-pack: write: %s\n", strerror(errno));
      return -1;
    }
    fill -= n;
  }
  // padded fits in 32 bits because it is at most room.
  slot->size = static_cast<uint32_t>(padded);
  slot->crc32 = crc;
  return 0;
}

// Gives up on a half-written image: never leave one behind.
int abandon(int out, const char *path) {
  // The partial file is removed, so a failed run leaves nothing at the output path.
  close(out);
  unlink(path);
  return -1;
}

}  // namespace

int pack_write_image(const pack_options &o) {
  upfw_header hdr;
  // Zeroing first leaves every field not set below at zero in the encoded header, including
  // everything of a slot without a payload.
  memset(&hdr, 0, sizeof hdr);
  hdr.ai_upfw_val = o.ai_mask;
  // Static keeps the 64 KiB buffer off the stack. It is reused by every append_payload call.
  static unsigned char buf[k_buf_size];

  // Opening the output shortens it: a payload that is the output file
  // itself would be lost before it is read.
  struct stat out_st, in_st;
  // Files are compared by device and inode, so a payload reached by another path, such as a link
  // or a relative name, is still caught. When the output does not exist yet, no payload can be it.
  if (stat(o.out, &out_st) == 0) {
    for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
      if (o.payload[i] && stat(o.payload[i], &in_st) == 0 && in_st.st_dev == out_st.st_dev &&
          in_st.st_ino == out_st.st_ino) {
        fprintf(stderr, "upfw-pack: %s: the payload of %s is the output file\n", o.payload[i], slot_table[i]);
        return -1;
      }
    }
  }
  // From here on, every failure goes through abandon, so the truncated file is removed.
  int out = open(o.out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    fprintf(stderr, "upfw-pack: %s: %s\n", o.out, strerror(errno));
    return -1;
  }
  // Room for the header now; it is written again once every slot is known.
  uint8_t head[UPFW_HEADER_SIZE];
  // The header encoded here is still the zeroed one. It only reserves UPFW_HEADER_SIZE bytes, so
  // the first payload starts at that offset.
  image_encode_header(&hdr, head);
  if (!write_all(out, head, sizeof head)) {
    fprintf(stderr, "upfw-pack: write: %s\n", strerror(errno));
    return abandon(out, o.out);
  }
  uint64_t pos = UPFW_HEADER_SIZE;
  // Slots are laid out in table order, each one starting where the previous padded payload ended.
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    upfw_slot &s = hdr.slots[i];
    // Name and version are filled for every slot, including those without a payload. For those
    // slots, offset, date, size and crc32 stay zero.
    snprintf(s.name, sizeof s.name, "%s", slot_table[i]);
    s.version = o.version_set[i] ? o.version[i] : o.default_version;
    if (!o.payload[i]) continue;
    s.offset = static_cast<uint32_t>(pos);
    s.date = o.date;
    // A room of 0xFFFFFFFF - pos keeps offset plus size within 32 bits, so the next slot's
    // uint32_t offset cannot wrap.
    if (append_payload(out, o.payload[i], slot_pad_unit(i), 0xFFFFFFFFull - pos, buf, &s) != 0) {
      return abandon(out, o.out);
    }
    pos += s.size;
  }
  // Every slot now has its offset, size and crc32, so the real header replaces the placeholder at
  // offset 0.
  image_encode_header(&hdr, head);
  if (pwrite(out, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    fprintf(stderr, "upfw-pack: %s: %s\n", o.out, strerror(errno));
    return abandon(out, o.out);
  }
  // close can report a deferred write error. The descriptor is already gone, so the file is
  // unlinked directly instead of through abandon.
  if (close(out) != 0) {
    fprintf(stderr, "upfw-pack: %s: %s\n", o.out, strerror(errno));
    unlink(o.out);
    return -1;
  }
  return 0;
}

int parse_pack_options(int argc, char **argv, pack_options *o) {
  // A slot option returns OPT_SLOT + i and its version option returns OPT_SLOT_VERSION + i. The
  // range tests below map these codes back to i, so the ranges must not overlap each other or the
  // named codes.
  enum { OPT_VERSION = 256, OPT_DATE, OPT_MASK, OPT_LIST, OPT_SIGN, OPT_SECURITY, OPT_SLOT = 300, OPT_SLOT_VERSION = 320 };
  // Holds two entries per slot, the eight named options and the zero terminator.
  static struct option longopts[3 + 2 * UPFW_SLOT_COUNT + 7];
  // longopts entries point at these generated names, so they are static like the table itself.
  static char version_names[UPFW_SLOT_COUNT][16];
  int n = 0;
  for (int i = 0; i < UPFW_SLOT_COUNT; i++) {
    longopts[n++] = {slot_table[i], required_argument, nullptr, OPT_SLOT + i};
    snprintf(version_names[i], sizeof version_names[i], "%s-version", slot_table[i]);
    longopts[n++] = {version_names[i], required_argument, nullptr, OPT_SLOT_VERSION + i};
  }
  longopts[n++] = {"out", required_argument, nullptr, 'o'};
  longopts[n++] = {"version", required_argument, nullptr, OPT_VERSION};
  longopts[n++] = {"date", required_argument, nullptr, OPT_DATE};
  longopts[n++] = {"ai-mask", required_argument, nullptr, OPT_MASK};
  longopts[n++] = {"list", no_argument, nullptr, OPT_LIST};
  longopts[n++] = {"sign", required_argument, nullptr, OPT_SIGN};
  longopts[n++] = {"security-version", required_argument, nullptr, OPT_SECURITY};
  longopts[n++] = {"help", no_argument, nullptr, 'h'};
  longopts[n] = {nullptr, 0, nullptr, 0};

  // Zeroing leaves every payload null, every version_set false, the mask at 0 and no keys, which
  // are the writer's defaults.
  memset(o, 0, sizeof *o);
  bool have_date = false;
  int c;
  // Only -o and -h have short forms. A repeated option replaces the earlier value, except --sign,
  // which accumulates.
  while ((c = getopt_long(argc, argv, "o:h", longopts, nullptr)) != -1) {
    if (c >= OPT_SLOT && c < OPT_SLOT + UPFW_SLOT_COUNT) {
      o->payload[c - OPT_SLOT] = optarg;
    } else if (c >= OPT_SLOT_VERSION && c < OPT_SLOT_VERSION + UPFW_SLOT_COUNT) {
      int i = c - OPT_SLOT_VERSION;
      if (ver_parse(optarg, &o->version[i]) != 0) {
        fprintf(stderr, "upfw-pack: bad version \"%s\" (a.b.c.d or 0xHEX)\n", optarg);
        return 2;
      }
      o->version_set[i] = true;
    } else if (c == 'o') {
      o->out = optarg;
    } else if (c == OPT_VERSION) {
      if (ver_parse(optarg, &o->default_version) != 0) {
        fprintf(stderr, "upfw-pack: bad version \"%s\" (a.b.c.d or 0xHEX)\n", optarg);
        return 2;
      }
    } else if (c == OPT_DATE) {
      if (date_parse(optarg, &o->date) != 0) {
        fprintf(stderr, "upfw-pack: bad date \"%s\" (Y/M/D)\n", optarg);
        return 2;
      }
      have_date = true;
    } else if (c == OPT_MASK) {
      if (!parse_mask(optarg, &o->ai_mask)) {
        fprintf(stderr, "upfw-pack: bad AI-type mask \"%s\"\n", optarg);
        return 2;
      }
    } else if (c == OPT_SIGN) {
      // The cap comes from the length of sign_keys, so the fifth --sign fails here with status 2.
      if (o->sign_count == static_cast<int>(sizeof o->sign_keys / sizeof o->sign_keys[0])) {
        fprintf(stderr, "upfw-pack: at most 4 of --sign\n");
        return 2;
      }
      o->sign_keys[o->sign_count++] = optarg;
    } else if (c == OPT_SECURITY) {
      if (!pack_parse_security_version(optarg, &o->sign_format)) return 2;
    } else if (c == OPT_LIST) {
      o->list = true;
    } else if (c == 'h') {
      usage(stdout);
      return 0;
    } else {
      // getopt_long returns '?' for an unknown option or a missing argument, which lands here.
      usage(stderr);
      return 2;
    }
  }
  // Payloads are accepted only through slot options, so any leftover operand is an error.
  if (optind < argc) {
    fprintf(stderr, "upfw-pack: unexpected argument \"%s\"\n", argv[optind]);
    return 2;
  }
  if (!o->out) {
    fprintf(stderr, "upfw-pack: no output file (-o OUT)\n");
    usage(stderr);
    return 2;
  }
  // Only a signature carries a security version, so one without a key is refused.
  if (o->sign_format.security_version_set && o->sign_count == 0) {
    fprintf(stderr, "upfw-pack: --security-version needs --sign\n");
    return 2;
  }
  // The date is filled only after all options are read, so --date anywhere on the command line
  // overrides today's date.
  if (!have_date) o->date = today();
  // -1 is distinct from the exit statuses 0 and 2 and tells the caller to go on packing.
  return -1;
}
