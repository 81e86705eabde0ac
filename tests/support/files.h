// Helpers for files, scratch directories, option words and payload bytes
// that the test programs and the test-side programs without GoogleTest
// (upfw-powercut's sweep, the fuzz targets) share. Plain POSIX, no
// platform layer.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ts {

// ---- files -------------------------------------------------------------------

// The whole file as bytes into *data; false when it cannot be opened or
// a read fails (*data then holds what was read).
inline bool read_whole(const std::string &path, std::string *data) {
  data->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data->append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// The whole file as bytes; "" when it cannot be read.
inline std::string read_file(const std::string &path) {
  std::string out;
  read_whole(path, &out);
  return out;
}

// Replaces the file's content with `data`; false when it could not.
inline bool put_file(const std::string &path, const std::string &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && done == data.size();
}

inline bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// ---- scratch directories -------------------------------------------------------

// A new directory /tmp/<prefix>XXXXXX; "" when none could be made.
inline std::string make_temp_dir(const std::string &prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return "";
  return name.data();
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// Removes a directory and everything in it without following links; true
// when all of it went. An empty path or "/" is refused.
inline bool remove_tree(const std::string &dir) {
  if (dir.empty() || dir == "/") return false;
  return nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// The blank-separated words of an option string (no quoting).
inline std::vector<std::string> words(const std::string &text) {
  std::vector<std::string> out;
  size_t at = text.find_first_not_of(' ');
  while (at != std::string::npos) {
    size_t end = text.find(' ', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = text.find_first_not_of(' ', end);
  }
  return out;
}

// Deterministic payload bytes: the same size and seed give the same bytes.
inline std::string payload(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace ts
