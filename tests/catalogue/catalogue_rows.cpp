// The catalogue's table: every malformed input, the command line it is
// given to, and the exit status, message and flash rule the tool must show.
//
// Statuses are the low 8 bits of the tool's results: 255 a refusal of the
// command line, the gate or the extraction (-1), 254 a payload that fails
// its CRC-32 (-2), 252 boot settings or device map that cannot be used (-4),
// 247 and 246 no kernel or file system to install (-9, -10), 241 a product
// line in neither bank (-15), 240 an image older than allowed (-16).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/catalogue/catalogue_setup.h"

namespace catalogue {

// The order here must follow the input_class enum, because each name is looked up by its class
// value.
const char *const class_names[CLASS_COUNT] = {
    "images cut",   "header fields", "zero-size payloads", "names without NUL", "random bytes",
    "file kinds",   "command lines", "environments",       "camera files",
};

namespace {

using namespace setup;

constexpr int S_REFUSED = 255, S_NOT_VERIFIED = 254, S_NO_KERNEL = 247, S_NO_FS = 246, S_WRONG_LINE = 241,
              S_TOO_OLD = 240;
// Indices into good_image's offset and size arrays and into slot_names. Slots 4 and 5 (tool, bld2)
// are not in the per-slot loops below.
constexpr int CMD = 0, BLD = 1, KER = 2, FS = 3, AI = 6;
// Byte positions inside one slot's header record, turned into image offsets by slot_field. The
// name field runs 52 bytes from 24 up to 76, which is where name_rows writes the file system's
// CRC.
constexpr size_t F_OFFSET = 0, F_SIZE = 4, F_VERSION = 8, F_DATE = 20, F_NAME = 24;
constexpr size_t AI_MASK_AT = 560;
const char *const slot_names[7] = {"cmd", "bld", "ker", "fs", "tool", "bld2", "ai"};

// ---- the table, class by class -------------------------------------------------------

void cut_rows(const good_image &g, std::vector<row> &t) {
  // Fixed lengths around 2048, the header size that the status choice below tests against: empty,
  // one byte, 16, and one byte either side of 2048.
  std::vector<size_t> lengths = {0, 1, 16, 2047, 2048, 2049};
  for (int slot : {CMD, BLD, KER, FS, AI}) {
    // A slot of size zero has no payload to cut into, so it adds no lengths.
    if (g.size[slot] == 0) continue;
    const size_t at = g.offset[slot], n = g.size[slot];
    // Four cuts per slot: at its first byte, one byte in, halfway, and one byte short of its end.
    // For example, offset 4096 and size 1000 give 4096, 4097, 4596 and 5095.
    for (size_t len : {at, at + 1, at + n / 2, at + n - 1}) lengths.push_back(len);
  }
  lengths.push_back(g.bytes.size() - 1);
  const size_t cmd_end = g.offset[CMD] + g.size[CMD];
  // The branches are tested in order: under 2048 bytes the header cannot be read; before cmd_end
  // the command payload is short; otherwise the cut falls in a later payload and verification
  // fails.
  for (size_t len : lengths) {
    int status = S_NOT_VERIFIED;
    std::string expect = "Verify update firmware faild!";
    if (len < 2048) {
      status = S_REFUSED;  // the gate cannot read the header
      expect = "read output imager";
    } else if (len < cmd_end) {
      status = S_REFUSED;  // the update command is cut short
      expect = "payload cut short by the end of the image";
    }
    t.push_back({CLASS_CUT, "cut at " + std::to_string(len), image(g.bytes.substr(0, len)), kUpdate, status, expect,
                 FLASH_SAME});
  }
  // -l needs the whole 2048-byte header: 2047 bytes are refused, while exactly 2048 bytes list the
  // image info.
  t.push_back({CLASS_CUT, "-l of a 2047-byte image", image(g.bytes.substr(0, 2047)), {"-l", "IMG"}, S_REFUSED,
               "is no valid image", FLASH_SAME});
  t.push_back({CLASS_CUT, "-l of the header alone", image(g.bytes.substr(0, 2048)), {"-l", "IMG"}, 0, "Image info",
               FLASH_SAME});
  t.push_back({CLASS_CUT, "--check of an image cut in the file system",
               image(g.bytes.substr(0, g.offset[FS] + g.size[FS] / 2)), {"--check", "IMG"}, S_NOT_VERIFIED,
               "payload CRC-32: BAD", FLASH_SAME});
}

// Six corruptions of each slot's offset or size, each applied to a fresh copy of the valid image.
void header_rows(const good_image &g, std::vector<row> &t) {
  const uint32_t end = static_cast<uint32_t>(g.bytes.size());
  for (int slot : {CMD, BLD, KER, FS, AI}) {
    const std::string s = slot_names[slot];
    const size_t off = slot_field(slot, F_OFFSET), size = slot_field(slot, F_SIZE);
    struct variant {
      std::string what;
      std::string bytes;
    };
    // "size one past the end" makes offset + size equal end + 1. In "wraps", 0xFFFFF000 + 0x2000 =
    // 0x100001000, which is 0x1000 in 32 bits.
    const variant variants[] = {
        {"offset 0xFFFFFFFF", with32(g.bytes, off, 0xFFFFFFFFu)},
        {"offset at the end", with32(g.bytes, off, end)},
        {"offset inside the header", with32(g.bytes, off, 16)},
        {"size 0xFFFFFFFF", with32(g.bytes, size, 0xFFFFFFFFu)},
        {"size one past the end", with32(g.bytes, size, end - g.offset[slot] + 1)},
        {"offset + size wraps", with32(with32(g.bytes, off, 0xFFFFF000u), size, 0x2000)},
    };
    for (const variant &v : variants) {
      // A broken command slot shows up when the command is written out to /dev/shm/update, so it
      // is a refusal. A broken slot of any other kind fails verification instead.
      const bool cmd = slot == CMD;
      t.push_back({CLASS_HEADER, s + " " + v.what, image(v.bytes), kUpdate, cmd ? S_REFUSED : S_NOT_VERIFIED,
                   cmd ? "write /dev/shm/update faild" : "Verify update firmware faild!", FLASH_SAME});
    }
  }
  // A size of 0xFFFFFFFF bytes divided by 1024 is 4194303.999, which -l is expected to print as
  // "4194303 K".
  const std::string huge_fs_size = with32(g.bytes, slot_field(FS, F_SIZE), 0xFFFFFFFFu);
  t.push_back({CLASS_HEADER, "-l with a 4 GiB file system", image(huge_fs_size), {"-l", "IMG"}, 0, "4194303 K",
               FLASH_SAME});
  t.push_back({CLASS_HEADER, "--check with a 4 GiB file system", image(huge_fs_size), {"--check", "IMG"},
               S_NOT_VERIFIED, "payload CRC-32: BAD", FLASH_SAME});
  // Line 0 matches the missing fs2 record (read as 0): the version rule refuses.
  t.push_back({CLASS_HEADER, "fs version 0", image(with32(g.bytes, slot_field(FS, F_VERSION), 0)), kUpdate,
               S_TOO_OLD, "version must >= XX.7.0.77", FLASH_SAME});
  // An all-ones version matches neither product line.
  t.push_back({CLASS_HEADER, "fs version 0xFFFFFFFF",
               image(with32(g.bytes, slot_field(FS, F_VERSION), 0xFFFFFFFFu)), kUpdate, S_WRONG_LINE,
               "CPU not match firmware", FLASH_SAME});
  t.push_back({CLASS_HEADER, "fs date 0", image(with32(g.bytes, slot_field(FS, F_DATE), 0)), kUpdate, S_TOO_OLD,
               "The time of update_firmware", FLASH_SAME});
  t.push_back({CLASS_HEADER, "boot loader date 0", image(with32(g.bytes, slot_field(BLD, F_DATE), 0)), kUpdate,
               S_TOO_OLD, "1G ddr can not be degrade", FLASH_SAME});
  // Zeroes both 32-bit words of the AI mask, at 560 and at 564.
  t.push_back({CLASS_HEADER, "AI mask 0", image(with32(with32(g.bytes, AI_MASK_AT, 0), AI_MASK_AT + 4, 0)), kUpdate,
               S_REFUSED, "Firmware Update AI Failed!", FLASH_SAME});
}

void zero_rows(const good_image &g, std::vector<row> &t) {
  // Each call copies g.bytes, so every row corrupts only one field of the valid image.
  auto zero = [&](int slot, size_t field) { return with32(g.bytes, slot_field(slot, field), 0); };
  t.push_back({CLASS_ZERO, "fs size 0", image(zero(FS, F_SIZE)), kUpdate, S_NO_FS, "No filesys image!", FLASH_SAME});
  t.push_back({CLASS_ZERO, "fs offset 0", image(zero(FS, F_OFFSET)), kUpdate, S_NO_FS, "No filesys image!",
               FLASH_SAME});
  // The kernel row expects the same message as the file system rows, but its own status.
  t.push_back({CLASS_ZERO, "ker size 0", image(zero(KER, F_SIZE)), kUpdate, S_NO_KERNEL, "No filesys image!",
               FLASH_SAME});
  t.push_back({CLASS_ZERO, "--check with ker size 0", image(zero(KER, F_SIZE)), {"--check", "IMG"}, S_NO_KERNEL,
               "verdict", FLASH_SAME});
  std::string all = g.bytes;
  // Covers all seven slots, tool and bld2 included.
  for (int slot = 0; slot < 7; slot++) all = with32(all, slot_field(slot, F_SIZE), 0);
  t.push_back({CLASS_ZERO, "every slot size 0", image(all), kUpdate, S_NO_FS, "No filesys image!", FLASH_SAME});
  t.push_back({CLASS_ZERO, "-l with every slot size 0", image(all), {"-l", "IMG"}, 0, "Image info", FLASH_SAME});
  // Without a command or boot loader the rest of the image still installs.
  t.push_back({CLASS_ZERO, "cmd size 0", image(zero(CMD, F_SIZE)), kUpdate, 0, kSuccess, FLASH_ANY});
  t.push_back({CLASS_ZERO, "bld size 0", image(zero(BLD, F_SIZE)), kUpdate, 0, kSuccess, FLASH_ANY});
  t.push_back({CLASS_ZERO, "ai size 0", image(zero(AI, F_SIZE)), kUpdate, 0, kSuccess, FLASH_ANY});
}

void name_rows(const good_image &g, std::vector<row> &t) {
  // bytes is taken by value, so each call returns a changed copy. The 52 name bytes are filled
  // with no NUL left in them.
  auto named = [&](std::string bytes, int slot, char fill) {
    memset(&bytes[slot_field(slot, F_NAME)], fill, 52);
    return bytes;
  };
  std::string all = g.bytes;
  // Each slot gets its own letter ('A' for cmd up to 'G' for ai), so the -l row can look for 52
  // 'A's followed by ':'.
  for (int slot = 0; slot < 7; slot++) all = named(all, slot, static_cast<char>('A' + slot));
  t.push_back({CLASS_NAME, "-l with every name 52 bytes", image(all), {"-l", "IMG"}, 0, std::string(52, 'A') + ":",
               FLASH_SAME});
  t.push_back({CLASS_NAME, "update with every name 52 bytes", image(all), kUpdate, 0, kSuccess, FLASH_ANY});
  std::string cmd_long = g.bytes;
  // 3 + 49 = 52, so the name field holds no NUL after the "cmd" it keeps.
  memset(&cmd_long[slot_field(CMD, F_NAME) + 3], 'd', 49);  // "cmd" and no end
  t.push_back({CLASS_NAME, "-a with cmd name unterminated", image(cmd_long), {"-a", "IMG"}, 0, "Analysis image",
               FLASH_SAME});
  t.push_back({CLASS_NAME, "-l with names of 0xFF", image(named(g.bytes, FS, '\xff')), {"-l", "IMG"}, 0, "Image info",
               FLASH_SAME});
  t.push_back({CLASS_NAME, "update with ker name unterminated", image(named(g.bytes, KER, 'k')), kUpdate, 0,
               kSuccess, FLASH_ANY});
  t.push_back({CLASS_NAME, "--check with fs name unterminated", image(named(g.bytes, FS, 'f')), {"--check", "IMG"}, 0,
               "the update would go ahead", FLASH_SAME});
  // An unnamed file system slot is not verified: its bad CRC goes unnoticed
  // until the writer's read-back fails (CRC mismatch 14 | file system 0x400),
  // before the boot settings switch.
  std::string unnamed = with32(named(g.bytes, FS, '\0'), slot_field(FS, 76), 0x12345678u);
  // The expected status here is the full value, 0x40e, rather than one of the S_ constants.
  t.push_back({CLASS_NAME, "fs unnamed with a wrong CRC", image(unnamed), kUpdate, 0x40e,
               "Check flash data crc failed.", FLASH_ANY});
}

void random_rows(std::vector<row> &t) {
  // Each size is used twice, once for an update and once for -l. seed goes up after each use, so
  // all ten images differ.
  const size_t sizes[] = {2048, 2049, 4096, 65536, 1 << 20};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    t.push_back({CLASS_RANDOM, std::to_string(size) + " random bytes, update", image(noise(size, seed++)), kUpdate,
                 S_WRONG_LINE, "CPU not match firmware", FLASH_SAME});
    t.push_back({CLASS_RANDOM, std::to_string(size) + " random bytes, -l", image(noise(size, seed++)), {"-l", "IMG"},
                 0, "Image info", FLASH_SAME});
  }
  // Fixed seeds 99 and 98 stay apart from the 1 to 10 used above.
  t.push_back({CLASS_RANDOM, "random bytes, --check", image(noise(8192, 99)), {"--check", "IMG"}, S_WRONG_LINE,
               "verdict", FLASH_SAME});
  t.push_back({CLASS_RANDOM, "random bytes, -a", image(noise(8192, 98)), {"-a", "IMG"}, S_WRONG_LINE,
               "CPU not match firmware", FLASH_SAME});
}

// Every row added through kind is refused as "is not a regular file". Links that lead nowhere and
// missing images fail at open, so they are pushed separately.
void file_kind_rows(std::vector<row> &t) {
  const std::string not_regular = "is not a regular file";
  auto kind = [&](const std::string &what, setup_fn setup, const std::vector<std::string> &args) {
    t.push_back({CLASS_FILE_KIND, what, setup, args, S_REFUSED, not_regular, FLASH_SAME});
  };
  setup_fn dir = [](const case_files &c) { ASSERT_EQ(mkdir(c.img().c_str(), 0755), 0); };
  setup_fn fifo = [](const case_files &c) { ASSERT_EQ(mkfifo(c.img().c_str(), 0644), 0); };
  // A relative target is joined to the case folder, so "." links the image to that folder itself.
  auto link_to = [](const std::string &target) -> setup_fn {
    return [target](const case_files &c) {
      std::string to = target[0] == '/' ? target : c.dir + "/" + target;
      ASSERT_EQ(symlink(to.c_str(), c.img().c_str()), 0);
    };
  };
  // The socket is bound at the image path and then closed. The socket file stays on disk after
  // close. snprintf cuts a path that is too long for sun_path.
  setup_fn socket_file = [](const case_files &c) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", c.img().c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(fd);
  };
  // Three jobs times two kinds gives six rows.
  for (const char *job : {"-u", "-a", "-l"}) {
    kind(std::string("directory, ") + job, dir, {job, "IMG"});
    kind(std::string("FIFO, ") + job, fifo, {job, "IMG"});
  }
  kind("directory, --check", dir, {"--check", "IMG"});
  kind("FIFO, --check", fifo, {"--check", "IMG"});
  // No setup is needed here, because the device path is given on the command line directly.
  kind("/dev/zero, --check", nullptr, {"--check", "/dev/zero"});
  kind("/dev/urandom, --check", nullptr, {"--check", "/dev/urandom"});
  kind("link to a directory", link_to("."), kUpdate);
  // The FIFO sits beside img in the case folder, and the link uses a relative target.
  kind("link to a FIFO", [link_to](const case_files &c) {
    ASSERT_EQ(mkfifo((c.dir + "/fifo").c_str(), 0644), 0);
    link_to("fifo")(c);
  }, kUpdate);
  kind("/dev/null", nullptr, {"-a", "-u", "/dev/null"});
  kind("/dev/zero", nullptr, {"-a", "-u", "/dev/zero"});
  kind("/dev/urandom, -l", nullptr, {"-l", "/dev/urandom"});
  kind("socket", socket_file, kUpdate);
  // With no image path named, the row expects a directory at the camera's /dev/shm/updateFM.bin to
  // be refused as not regular.
  kind("default image path a directory", [](const case_files &c) {
    ASSERT_EQ(mkdir((c.root + "/dev/shm/updateFM.bin").c_str(), 0755), 0);
  }, {"-a", "-u"});
  t.push_back({CLASS_FILE_KIND, "dangling link", link_to("missing"), kUpdate, S_REFUSED, "open output imager",
               FLASH_SAME});
  // img links to itself, so opening it fails on the link loop.
  t.push_back({CLASS_FILE_KIND, "link loop", link_to("img"), kUpdate, S_REFUSED, "open output imager", FLASH_SAME});
  // The target is written relative to the case folder, one level up, as good.bin.
  t.push_back({CLASS_FILE_KIND, "link to the valid image", [](const case_files &c) {
    ASSERT_EQ(symlink((c.dir + "/../good.bin").c_str(), c.img().c_str()), 0);
  }, kUpdate, 0, kSuccess, FLASH_ANY});
  t.push_back({CLASS_FILE_KIND, "missing image", nullptr, kUpdate, S_REFUSED, "open output imager", FLASH_SAME});
  t.push_back({CLASS_FILE_KIND, "missing default image", nullptr, {"-a", "-u"}, S_REFUSED, "open output imager",
               FLASH_SAME});
}

}  // namespace

// These tables are defined in catalogue_rows_camera.cpp.
void cmdline_rows(std::vector<row> &t);
void env_rows(std::vector<row> &t);
void camera_file_rows(std::vector<row> &t);
void camera_device_rows(std::vector<row> &t);
void key_store_rows(std::vector<row> &t);

// The order of these calls sets the order of the rows and of their runs.
std::vector<row> catalogue_rows(const good_image &good) {
  std::vector<row> t;
  cut_rows(good, t);
  header_rows(good, t);
  zero_rows(good, t);
  name_rows(good, t);
  random_rows(t);
  file_kind_rows(t);
  cmdline_rows(t);
  env_rows(t);
  camera_file_rows(t);
  camera_device_rows(t);
  key_store_rows(t);
  return t;
}

}  // namespace catalogue
