// The sim camera's create options: the default camera, the command line's
// options, and the checks of what they ask for.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fwtypes.h"
#include "common/fwwords.h"
#include "common/strbuf.h"
#include "tools/simcam/simcam_internal.h"

using namespace simcam;

namespace {

constexpr const char *DEFAULT_EEPROM_CODE = "TSV6A2B0C1D2E3F4G5H40J8K9L000MXY";

// Rejects null, empty and signed text itself, because strtoul would accept a leading '-' and
// return the negated value. It does not require the text to end after the digits: *end is left on
// the first unparsed character for the caller to check, so "12K" yields 12 with end at "K".
int parse_u32(const char *text, int base, uint32_t *out, char **end) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return -1;
  errno = 0;
  const unsigned long v = strtoul(text, end, base);
  // ERANGE from strtoul, no digits at all (end left at text), or a value beyond 32 bits where long
  // is wider all fail alike.
  if (errno != 0 || *end == text || v > UINT32_MAX) return -1;
  *out = static_cast<uint32_t>(v);
  return 0;
}

}  // namespace

namespace simcam {

// Only env1 and env2 with --nor-env use the fixed 64 KiB sectors; every other partition follows
// the page geometry's erase size. For example, the default 512 KiB env1 counts 8 blocks on NOR and
// 4 with the default 128 KiB erase size.
uint32_t part_erase_size(const simcam_options *o, int idx) {
  const bool nor = o->nor_env && (idx == IDX_ENV1 || idx == IDX_ENV2);
  return nor ? NOR_ERASE_SIZE : o->erase_size;
}

// A linear scan of the bad_count entries. parse_part_arg also uses it to drop a repeated block.
bool block_is_bad(const simcam_part_opt &p, uint32_t block) {
  for (int i = 0; i < p.bad_count; i++)
    if (p.bad[i] == block) return true;
  return false;
}

// Runs after all options are parsed, so sizes and bad blocks are judged against the final --page
// geometry whatever the order given. With 4096/200 (256 KiB blocks), the default 1 MiB ker1 has 4
// blocks, so "--bad ker1:4" fails here. A --size that is not a multiple of the erase size fails
// here too.
int check_options(const simcam_options *o) {
  if (o->bank != 1 && o->bank != 2) {
    fail("the running bank must be 1 or 2");
    return -1;
  }
  for (int i = 0; i < SIMCAM_PART_COUNT; i++) {
    const simcam_part_opt &p = o->parts[i];
    const uint32_t es = part_erase_size(o, i);
    if (p.size == 0 || p.size % es != 0) {
      fail("%s: size %u is not a whole number of %u-byte erase blocks", part_names[i], p.size, es);
      return -1;
    }
    for (int b = 0; b < p.bad_count; b++)
      if (p.bad[b] >= p.size / es) {
        fail("%s: bad block %u lies beyond its %u blocks", part_names[i], p.bad[b], p.size / es);
        return -1;
      }
  }
  // 256 KiB is the minimum. "--size env1:128K" passes the erase-block check with 2048-byte pages
  // but stops here.
  if (o->parts[IDX_ENV1].size < ENV_IMAGE_SIZE || o->parts[IDX_ENV2].size < ENV_IMAGE_SIZE) {
    fail("env1 and env2 need at least %zu bytes", ENV_IMAGE_SIZE);
    return -1;
  }
  return 0;
}

}  // namespace simcam

int simcam_parse_version(const char *text, uint32_t *out) { return ver_parse(text, out); }

int simcam_parse_date(const char *text, uint32_t *out) { return date_parse(text, out); }

// Decimal bytes with an optional K/k or M/m suffix and nothing after it. The product is formed in
// 64 bits so overflow can be tested: "4M" gives 4194304, "4096M" gives 4294967296 and is refused,
// and "4MB" is refused for its trailing 'B'.
int simcam_parse_size(const char *text, uint32_t *out) {
  uint32_t v;
  char *end = nullptr;
  if (parse_u32(text, 10, &v, &end) != 0) return -1;
  uint64_t scale = 1;
  if (*end == 'K' || *end == 'k') scale = 1u << 10, end++;
  else if (*end == 'M' || *end == 'm') scale = 1u << 20, end++;
  if (*end != '\0' || v * scale > UINT32_MAX) return -1;
  *out = static_cast<uint32_t>(v * scale);
  return 0;
}

// Zeroes everything first, so every flag, count, limit and text not set below starts at 0 or
// empty.
void simcam_default_options(simcam_options *o) {
  memset(o, 0, sizeof *o);
  o->page_size = 2048;
  o->oob_size = 64;
  o->erase_size = 128u << 10;
  o->bank = 1;
  for (int i = 0; i < SIMCAM_PART_COUNT; i++) o->parts[i].size = default_part_size[i];
  o->eeprom = 1;
  str_copy(o->eeprom_code, sizeof o->eeprom_code, DEFAULT_EEPROM_CODE);
  str_copy(o->ai_type, sizeof o->ai_type, "4");
  o->fw_version = 0x2d070050;
  o->fw_date = date_word(2024, 1, 15);
  o->uboot_version = 0x2d070501;
  o->dev_mem = 1;
  o->phy_id = 0xFFFF;
  o->records = 1;
}

namespace {

// "--bad PART:B[,B...]" and "--size PART:BYTES".
int parse_part_arg(const char *opt, const char *arg, simcam_options *o, bool bad) {
  // The partition name before the colon must be at most 15 characters to fit name. Longer text, or
  // no colon, is reported with the expected form.
  const char *colon = strchr(arg, ':');
  char name[16];
  if (colon == nullptr || static_cast<size_t>(colon - arg) >= sizeof name) {
    fail("%s wants PART:%s, not \"%s\"", opt, bad ? "B[,B...]" : "BYTES", arg);
    return -1;
  }
  snprintf(name, sizeof name, "%.*s", static_cast<int>(colon - arg), arg);
  const int idx = part_index_of(name, strlen(name) + 1);
  if (idx < 0) {
    fail("%s: unknown partition \"%s\"", opt, name);
    return -1;
  }
  simcam_part_opt &p = o->parts[idx];
  if (!bad) {
    if (simcam_parse_size(colon + 1, &p.size) != 0) {
      fail("%s: bad size \"%s\"", opt, colon + 1);
      return -1;
    }
    return 0;
  }
  // Comma-separated decimal blocks, accumulated across repeated --bad options. Duplicates are
  // skipped, so "ker1:3,3,5" records two blocks, and SIMCAM_MAX_BAD limits distinct blocks only.
  // The range against the partition is left to check_options.
  const char *s = colon + 1;
  for (;;) {
    uint32_t block;
    char *end = nullptr;
    if (parse_u32(s, 10, &block, &end) != 0 || (*end != ',' && *end != '\0')) {
      fail("%s: bad block list \"%s\"", opt, colon + 1);
      return -1;
    }
    if (!block_is_bad(p, block)) {
      if (p.bad_count == SIMCAM_MAX_BAD) {
        fail("%s: more than %d bad blocks in %s", opt, SIMCAM_MAX_BAD, name);
        return -1;
      }
      p.bad[p.bad_count++] = block;
    }
    if (*end == '\0') return 0;
    s = end + 1;
  }
}

// A str_copy result of size or more is taken as truncation and refused rather than silently cut.
int set_text(const char *opt, const char *arg, char *dst, size_t size) {
  if (str_copy(dst, size, arg) >= size) {
    fail("%s: text longer than %zu characters", opt, size - 1);
    return -1;
  }
  return 0;
}

}  // namespace

// argv holds only the options, from index 0. Value-less flags match first; anything else takes the
// next argument as its value. Later options override earlier ones, for example a second --size or
// --page. Branches that return directly have already printed their own message, while rc = -1 gets
// the generic "bad value" line at the end.
int simcam_parse_create_args(int argc, char *const *argv, simcam_options *o) {
  for (int i = 0; i < argc; i++) {
    const char *opt = argv[i];
    // Options without a value.
    struct flag_row {
      const char *name;
      int *field;
      int value;
    };
    const flag_row flags[] = {
        {"--nor-env", &o->nor_env, 1},     {"--ai-update", &o->ai_update, 1},
        {"--ai-mount", &o->ai_mount, 1},   {"--no-dev-mem", &o->dev_mem, 0},
        {"--no-records", &o->records, 0},  {"--force", &o->force, 1},
    };
    bool matched = false;
    for (const flag_row &f : flags)
      if (strcmp(opt, f.name) == 0) {
        *f.field = f.value;
        matched = true;
      }
    if (matched) continue;
    if (i + 1 >= argc) {
      fail("unknown option or missing value: %s", opt);
      return -1;
    }
    const char *arg = argv[++i];
    int rc = 0;
    if (strcmp(opt, "--page") == 0) {
      // Only these three geometries exist, and each sets page, spare and erase size together.
      if (strcmp(arg, "2048/64") == 0) o->page_size = 2048, o->oob_size = 64, o->erase_size = 128u << 10;
      else if (strcmp(arg, "2048/128") == 0) o->page_size = 2048, o->oob_size = 128, o->erase_size = 128u << 10;
      else if (strcmp(arg, "4096/200") == 0) o->page_size = 4096, o->oob_size = 200, o->erase_size = 256u << 10;
      else rc = -1;
    } else if (strcmp(opt, "--bank") == 0) {
      rc = strcmp(arg, "1") == 0 ? (o->bank = 1, 0) : strcmp(arg, "2") == 0 ? (o->bank = 2, 0) : -1;
    } else if (strcmp(opt, "--bad") == 0 || strcmp(opt, "--size") == 0) {
      if (parse_part_arg(opt, arg, o, strcmp(opt, "--bad") == 0) != 0) return -1;
    } else if (strcmp(opt, "--chipinfo") == 0) {
      if (set_text(opt, arg, o->chipinfo, sizeof o->chipinfo) != 0) return -1;
    } else if (strcmp(opt, "--eeprom") == 0) {
      // "none" turns the EEPROM off and leaves the earlier code in place. Any other text over 32
      // characters is refused.
      o->eeprom = strcmp(arg, "none") != 0;
      rc = o->eeprom && strlen(arg) > 32 ? -1 : 0;
      if (rc == 0 && o->eeprom) str_copy(o->eeprom_code, sizeof o->eeprom_code, arg);
    } else if (strcmp(opt, "--sensor") == 0) {
      if (set_text(opt, arg, o->sensor, sizeof o->sensor) != 0) return -1;
    } else if (strcmp(opt, "--ai-type") == 0) {
      if (strcmp(arg, "none") == 0) o->ai_type[0] = '\0';
      else if (set_text(opt, arg, o->ai_type, sizeof o->ai_type) != 0) return -1;
    } else if (strcmp(opt, "--fw-version") == 0) {
      rc = simcam_parse_version(arg, &o->fw_version);
    } else if (strcmp(opt, "--uboot-version") == 0) {
      rc = simcam_parse_version(arg, &o->uboot_version);
    } else if (strcmp(opt, "--fw-date") == 0) {
      rc = simcam_parse_date(arg, &o->fw_date);
    } else if (strcmp(opt, "--bootlimit") == 0) {
      char *end = nullptr;
      // A positive decimal only: 0 and trailing characters are refused.
      rc = parse_u32(arg, 10, &o->bootlimit, &end) == 0 && *end == '\0' && o->bootlimit > 0 ? 0 : -1;
    } else if (strcmp(opt, "--phy-id") == 0) {
      rc = simcam_parse_version(arg, &o->phy_id);
    } else if (strcmp(opt, "--bootargs") == 0) {
      if (set_text(opt, arg, o->bootargs, sizeof o->bootargs) != 0) return -1;
    } else if (strcmp(opt, "--bootcmd") == 0) {
      if (set_text(opt, arg, o->bootcmd, sizeof o->bootcmd) != 0) return -1;
    } else if (strcmp(opt, "--key") == 0) {
      if (o->key_count == SIMCAM_MAX_KEYS) {
        fail("--key: at most %d keys", SIMCAM_MAX_KEYS);
        return -1;
      }
      // Keeps the argv pointer itself, so argv must outlive the options; write_keys reads these
      // paths later.
      o->keys[o->key_count++] = arg;
    } else {
      fail("unknown option: %s", opt);
      return -1;
    }
    if (rc != 0) {
      fail("%s: bad value \"%s\"", opt, arg);
      return -1;
    }
  }
  return 0;
}

