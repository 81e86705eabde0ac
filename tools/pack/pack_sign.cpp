// upfw-pack's key pairs and signatures. Key files are written once and
// never replaced: a secret key that is overwritten is lost for good, and
// every camera that trusts its public half would refuse the next image.
#include "tools/pack/pack_sign.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "trust/sig_block.h"
#include "trust/sig_keys.h"
#include "trust/sig_verify.h"

namespace {

// Cap on the --pub files that verify accepts, since their keys are parsed into a fixed array of
// this size.
constexpr int MAX_PUBLIC_KEYS = 8;

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 also counts as failure, so the loop cannot spin without progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Creates path (never over an existing file) with the given text and mode.
// 0, or -1 after a message; a file made here is removed again on failure.
int create_key_file(const char *path, const char *text, size_t len, mode_t mode) {
  // O_EXCL makes open fail when path already exists, even as a symlink, so a key file appearing
  // after keygen's own check is still not replaced.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    fprintf(stderr, "upfw-pack: %s: %s\n", path, strerror(errno));
    return -1;
  }
  // The process's umask may have left more or fewer bits than asked for.
  const bool ok = fchmod(fd, mode) == 0 && write_all(fd, text, len);
  // errno is saved because close may change it, so the message names the first failure.
  const int err = errno;
  if (close(fd) != 0 || !ok) {
    fprintf(stderr, "upfw-pack: %s: %s\n", path, strerror(ok ? errno : err));
    unlink(path);
    return -1;
  }
  return 0;
}

// A key file's text; false after a message.
bool read_key_text(const char *path, char *text, size_t size, size_t *len) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "upfw-pack: %s: %s\n", path, strerror(errno));
    return false;
  }
  // A single read of at most size bytes; the parser sees only what this read returned.
  const ssize_t n = read(fd, text, size);
  const int err = errno;
  close(fd);
  if (n < 0) {
    fprintf(stderr, "upfw-pack: %s: %s\n", path, strerror(err));
    return false;
  }
  *len = static_cast<size_t>(n);
  return true;
}

void print_command_usage(const char *command, const char *option, bool sign) {
  fprintf(stderr, "Usage: upfw-pack %s --%s FILE [--%s FILE]...%s IMAGE\n", command, option, option,
          sign ? " [--security-version N]" : "");
}

// Parses "--OPTION VALUE... [--security-version N] IMAGE" of sign and
// verify: up to max values of the one option, the security version when
// `format` is given (sign), then exactly one image. false after a message.
bool parse_command(int argc, char **argv, const char *option, const char **values, int max, int *count,
                   const char **image, pack_sign_format *format = nullptr) {
  // Without format, the second entry has a null name and ends the table, so verify accepts only
  // --pub. The empty short-option string allows no short options.
  const struct option longopts[] = {{option, required_argument, nullptr, 'k'},
                                    {format ? "security-version" : nullptr, required_argument, nullptr, 's'},
                                    {nullptr, 0, nullptr, 0}};
  *count = 0;
  // Reset so getopt_long rescans from argv[1]; here argv[0] is the command name.
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    if (c == 's' && format) {
      if (!pack_parse_security_version(optarg, format)) return false;
      continue;
    }
    if (c != 'k') {
      print_command_usage(argv[0], option, format != nullptr);
      return false;
    }
    if (*count == max) {
      fprintf(stderr, "upfw-pack: %s: at most %d of --%s\n", argv[0], max, option);
      return false;
    }
    values[(*count)++] = optarg;
  }
  // Needs at least one key and exactly one leftover operand, the image. "sign --key a.key" alone,
  // or two images, gives the usage and status 2.
  if (*count == 0 || optind != argc - 1) {
    print_command_usage(argv[0], option, format != nullptr);
    return false;
  }
  *image = argv[optind];
  return true;
}

// A secret key file; false after a message.
bool load_secret(const char *path, sig_secret_key *key) {
  char text[SIG_KEY_TEXT_SIZE];
  size_t len = 0;
  if (!read_key_text(path, text, sizeof text, &len)) return false;
  const bool parsed = sig_parse_secret(text, len, key);
  // Wipes the key text from the stack whether or not parsing succeeded.
  memset(text, 0, sizeof text);
  if (!parsed) fprintf(stderr, "upfw-pack: %s: not a secret key file\n", path);
  return parsed;
}

void print_key_id(FILE *to, const uint8_t *id) {
  for (size_t i = 0; i < SIG_KEY_ID_SIZE; i++) fprintf(to, "%02x", id[i]);
}

// A block of format 2 on a good check: its security version, then which
// of the given key files made each signature.
void print_signers(const char *image, const sig_block &b, const sig_signer_check *found, const char *const *paths) {
  printf("upfw-pack: %s: security version %u\n", image, static_cast<unsigned>(b.security_version));
  // found is indexed like the block's signers. A negative key means none of the given public keys
  // matched that signature.
  for (uint32_t i = 0; i < b.signer_count; i++) {
    printf("upfw-pack: %s: signed by key ", image);
    print_key_id(stdout, b.signers[i].key_id);
    if (found[i].key >= 0)
      printf(" (%s)\n", paths[found[i].key]);
    else
      printf(" (none of the given keys)\n");
  }
}

}  // namespace

int pack_keygen_main(int argc, char **argv) {
  // argv[0] is "keygen", so exactly one non-empty NAME is required.
  if (argc != 2 || argv[1][0] == '\0') {
    fprintf(stderr, "Usage: upfw-pack keygen NAME   (writes NAME.key and NAME.pub)\n");
    return 2;
  }
  char key_path[4096], pub_path[4096];
  // snprintf returns the length it needed, so a result at or past the buffer size means the path
  // was cut short.
  if (static_cast<size_t>(snprintf(key_path, sizeof key_path, "%s.key", argv[1])) >= sizeof key_path ||
      static_cast<size_t>(snprintf(pub_path, sizeof pub_path, "%s.pub", argv[1])) >= sizeof pub_path) {
    fprintf(stderr, "upfw-pack: %s: name too long\n", argv[1]);
    return 2;
  }
  struct stat st;
  // Both names are checked before any key is generated, so an existing .pub alone stops keygen
  // before NAME.key is made. lstat also counts a dangling symlink as existing.
  for (const char *path : {key_path, pub_path}) {
    if (lstat(path, &st) == 0) {
      fprintf(stderr, "upfw-pack: %s exists; key files are never overwritten\n", path);
      return 1;
    }
  }
  sig_secret_key key;
  if (!sig_keygen(&key)) {
    fprintf(stderr, "upfw-pack: %s\n", sig_result_text(SIG_CRYPTO));
    return 1;
  }
  char secret[SIG_KEY_TEXT_SIZE], pub[SIG_KEY_TEXT_SIZE];
  const size_t secret_len = sig_format_secret(key, secret, sizeof secret);
  const size_t pub_len = sig_format_public(key.pub, pub, sizeof pub);
  // The secret is written first. If the public file then fails, the secret is removed again, so no
  // half pair is left.
  int rc = create_key_file(key_path, secret, secret_len, 0600);
  if (rc == 0 && create_key_file(pub_path, pub, pub_len, 0644) != 0) {
    unlink(key_path);
    rc = -1;
  }
  if (rc == 0) {
    printf("upfw-pack: wrote %s and %s (key id ", key_path, pub_path);
    print_key_id(stdout, key.pub.id);
    printf(")\n");
  }
  // The key and its formatted secret text are wiped whether or not the files were written.
  sig_wipe(&key);
  memset(secret, 0, sizeof secret);
  return rc == 0 ? 0 : 1;
}

bool pack_parse_security_version(const char *text, pack_sign_format *format) {
  uint64_t v = 0;
  size_t n = 0;
  // Digits accumulate in 64 bits, and the loop stops once v passes UINT32_MAX, so a long string
  // cannot overflow. "4294967296" ends at v = 4294967296 and is refused, "0x3" stops at 'x', and
  // "-1" or "" read no digit.
  for (; text[n] >= '0' && text[n] <= '9' && v <= UINT32_MAX; n++) v = v * 10 + static_cast<uint64_t>(text[n] - '0');
  if (n == 0 || text[n] != '\0' || v > UINT32_MAX) {
    fprintf(stderr, "upfw-pack: bad security version \"%s\" (decimal, 0 to 4294967295)\n", text);
    return false;
  }
  format->security_version = static_cast<uint32_t>(v);
  format->security_version_set = true;
  return true;
}

int pack_sign_image(const char *image_path, const char *const *key_paths, int count, const pack_sign_format &format) {
  sig_secret_key keys[SIG_MAX_SIGNERS];
  if (count < 1 || count > static_cast<int>(SIG_MAX_SIGNERS)) return -1;
  int loaded = 0;
  while (loaded < count && load_secret(key_paths[loaded], &keys[loaded])) loaded++;
  // Captures loaded by value, so the wipe covers exactly the loaded keys.
  const auto wipe = [&keys, loaded]() {
    for (int i = 0; i < loaded; i++) sig_wipe(&keys[i]);
  };
  if (loaded < count) {
    wipe();
    return -1;
  }
  // Keys are compared pairwise by key id, so the same key under two file names is refused.
  for (int i = 0; i < count; i++)
    for (int j = 0; j < i; j++)
      if (memcmp(keys[i].pub.id, keys[j].pub.id, SIG_KEY_ID_SIZE) == 0) {
        fprintf(stderr, "upfw-pack: %s and %s are the same key\n", key_paths[j], key_paths[i]);
        wipe();
        return -1;
      }
  const int fd = open(image_path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "upfw-pack: %s: %s\n", image_path, strerror(errno));
    wipe();
    return -1;
  }
  // One key without a security version keeps the first format, which every
  // camera reads; anything more needs the second.
  const bool second = count > 1 || format.security_version_set;
  const sig_sign_format f = {second ? SIG_VERSION_2 : SIG_VERSION, format.security_version};
  sig_block b;
  uint64_t image_size = 0;
  sig_result r = sig_sign_image(fd, keys, static_cast<size_t>(count), f, &b, &image_size);
  // Secret keys are wiped as soon as the signing call returns, before any result is handled.
  wipe();
  uint8_t bytes[SIG_MAX_SIZE];
  const size_t n = r == SIG_OK ? sig_encode(b, bytes, sizeof bytes) : 0;
  // The block is written at image_size and the file is cut to end right after it, so nothing from
  // a longer earlier block remains past the new one.
  if (r == SIG_OK && (pwrite(fd, bytes, n, static_cast<off_t>(image_size)) != static_cast<ssize_t>(n) ||
                      ftruncate(fd, static_cast<off_t>(image_size + n)) != 0)) {
    r = SIG_IO;
  }
  // errno is saved before close. An I/O failure reports this saved value, or the errno after close
  // when it was zero.
  const int err = errno;
  if (close(fd) != 0 && r == SIG_OK) r = SIG_IO;
  if (r != SIG_OK) {
    if (r == SIG_IO) {
      fprintf(stderr, "upfw-pack: %s: %s\n", image_path, strerror(err ? err : errno));
    } else {
      fprintf(stderr, "upfw-pack: %s: cannot sign: %s\n", image_path, sig_result_text(r));
    }
    return -1;
  }
  return 0;
}

int pack_sign_main(int argc, char **argv) {
  const char *keys[SIG_MAX_SIGNERS];
  const char *image = nullptr;
  int count = 0;
  pack_sign_format format = {0, false};
  // Bad arguments give status 2; a failed signing gives 1, after its own message.
  if (!parse_command(argc, argv, "key", keys, SIG_MAX_SIGNERS, &count, &image, &format)) return 2;
  if (pack_sign_image(image, keys, count, format) != 0) return 1;
  printf("upfw-pack: signed %s\n", image);
  return 0;
}

int pack_verify_main(int argc, char **argv) {
  const char *paths[MAX_PUBLIC_KEYS];
  const char *image = nullptr;
  int count = 0;
  if (!parse_command(argc, argv, "pub", paths, MAX_PUBLIC_KEYS, &count, &image)) return 2;
  sig_public_key keys[MAX_PUBLIC_KEYS];
  for (int i = 0; i < count; i++) {
    char text[SIG_KEY_TEXT_SIZE];
    size_t len = 0;
    // Any unreadable or unparsable key file fails verify with status 1 before the image is opened.
    if (!read_key_text(paths[i], text, sizeof text, &len)) return 1;
    if (!sig_parse_public(text, len, &keys[i])) {
      fprintf(stderr, "upfw-pack: %s: not a public key file\n", paths[i]);
      return 1;
    }
  }
  const int fd = open(image, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "upfw-pack: %s: %s\n", image, strerror(errno));
    return 1;
  }
  int bad_slot = -1;
  sig_block block;
  sig_signer_check found[SIG_MAX_SIGNERS];
  // bad_slot starts at -1 and names a slot in the message only when the check set it to an index.
  const sig_result r = sig_verify_image(fd, keys, static_cast<size_t>(count), &bad_slot, &block, found);
  const int err = errno;
  close(fd);
  if (r == SIG_OK) {
    printf("upfw-pack: %s: good signature\n", image);
    // Any block version other than the first format also lists the security version and each
    // signer.
    if (block.version != SIG_VERSION) print_signers(image, block, found, paths);
    return 0;
  }
  // The message is built in parts on stderr: the result, then the slot when known, then the system
  // error for I/O failures, then the newline.
  fprintf(stderr, "upfw-pack: %s: %s", image, sig_result_text(r));
  if (bad_slot >= 0) fprintf(stderr, " (slot %s)", slot_table[bad_slot]);
  if (r == SIG_IO) fprintf(stderr, ": %s", strerror(err));
  fprintf(stderr, "\n");
  return 1;
}
