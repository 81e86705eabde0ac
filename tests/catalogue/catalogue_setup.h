// Setup helpers of the catalogue's rows: the case image, files of the sim
// camera, and boot-environment copies with valid CRCs.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/crc32.h"
#include "tests/catalogue/catalogue.h"
#include "tests/support/test_support.h"

namespace catalogue {
namespace setup {

using setup_fn = std::function<void(const case_files &)>;

const std::vector<std::string> kUpdate = {"-a", "-u", "IMG"};
// The update run's last line: the update went through.
const std::string kSuccess = "end UPFW_run_update";

inline void put(const std::string &path, const std::string &data) { ASSERT_TRUE(ts::put_file(path, data)) << path; }

inline setup_fn image(const std::string &bytes) {
  return [bytes](const case_files &c) { put(c.img(), bytes); };
}

// The bytes with a little-endian word put at `at`.
inline std::string with32(std::string bytes, size_t at, uint32_t value) {
  const char word[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                        static_cast<char>(value >> 24)};
  return bytes.replace(at, 4, word, 4);
}

inline size_t slot_field(int slot, size_t field) { return static_cast<size_t>(slot) * 80 + field; }

inline setup_fn cam_file(const std::string &rel, const std::string &data) {
  return [rel, data](const case_files &c) { put(c.root + "/" + rel, data); };
}

inline setup_fn cam_remove(const std::string &rel) {
  return [rel](const case_files &c) { ASSERT_TRUE(ts::remove_tree(c.root + "/" + rel)) << rel; };
}

inline setup_fn both(setup_fn a, setup_fn b) {
  return [a, b](const case_files &c) {
    a(c);
    b(c);
  };
}

// Appends rows of one class to a table.
struct row_adder {
  std::vector<row> &table;
  input_class klass;
  void operator()(const std::string &name, setup_fn setup, const std::vector<std::string> &args, int status,
                  const std::string &expect, flash_rule flash) const {
    table.push_back({klass, name, std::move(setup), args, status, expect, flash});
  }
  // A row whose input is its command line alone.
  void operator()(const std::string &name, const std::vector<std::string> &args, int status,
                  const std::string &expect, flash_rule flash) const {
    (*this)(name, nullptr, args, status, expect, flash);
  }
};

// Deterministic pseudo-random bytes.
inline std::string noise(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char &ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

// ---- the boot environment: both copies rewritten with valid CRCs ------------------

constexpr size_t ENV_IMAGE = 0x40000;  // bytes of one copy: CRC, flags, data area

// The variables of the camera's current copy, in order.
inline std::vector<std::string> env_entries(const std::string &root) {
  std::string copy = ts::read_file(root + "/dev/mtd1").substr(0, ENV_IMAGE);
  std::vector<std::string> out;
  for (size_t at = 5; at < copy.size() && copy[at] != '\0';) {
    size_t end = copy.find('\0', at);
    if (end == std::string::npos) end = copy.size();
    out.push_back(copy.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Writes `data` as the data area of both copies (zero-filled, valid CRCs,
// copy 0 the newer one), as the boot loader would find them.
inline void env_write(const std::string &root, std::string data) {
  data.resize(ENV_IMAGE - 5, '\0');
  const uint8_t flags[2] = {2, 1};
  for (int copy = 0; copy < 2; copy++) {
    std::string image = with32(std::string(5, static_cast<char>(flags[copy])), 0, crc32(0, data.data(), data.size()));
    image += data;
    std::string path = root + "/dev/mtd" + std::to_string(copy + 1);
    std::string dev = ts::read_file(path);
    ASSERT_GE(dev.size(), ENV_IMAGE) << path;
    dev.replace(0, ENV_IMAGE, image);
    put(path, dev);
  }
}

inline setup_fn env_raw(const std::string &data) {
  return [data](const case_files &c) { env_write(c.root, data); };
}

using env_list = std::vector<std::string>;

inline setup_fn env_edit(std::function<void(env_list &)> edit) {
  return [edit](const case_files &c) {
    env_list e = env_entries(c.root);
    ASSERT_FALSE(e.empty());
    edit(e);
    std::string data;
    for (const std::string &entry : e) data += entry + '\0';
    env_write(c.root, data + '\0');
  };
}

// Sets (or adds) one variable.
inline setup_fn env_set(const std::string &name, const std::string &value) {
  return env_edit([name, value](env_list &e) {
    for (std::string &entry : e)
      if (entry.compare(0, name.size() + 1, name + "=") == 0) {
        entry = name + "=" + value;
        return;
      }
    e.push_back(name + "=" + value);
  });
}

inline setup_fn env_drop(const std::string &name) {
  return env_edit([name](env_list &e) {
    for (size_t i = 0; i < e.size(); i++)
      if (e[i].compare(0, name.size() + 1, name + "=") == 0) e.erase(e.begin() + static_cast<long>(i--));
  });
}

inline std::string record(const std::string &part, const std::string &ver, const std::string &size,
                   const std::string &date) {
  return "name:" + part + "\tver:" + ver + "\tsize:" + size + "\tdate:" + date + " ";
}

}  // namespace setup
}  // namespace catalogue
