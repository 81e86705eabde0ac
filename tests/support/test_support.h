// Helpers every test program shares: whole files, scratch directories and
// option words (files.h), programs run as subprocesses, the sim camera's
// trace and sim cameras made with upfw-simcam. Test code only: plain POSIX,
// no platform layer.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ts {

// put_file, failing the test when the file could not be written.
inline void write_file(const std::string &path, const std::string &data) {
  ASSERT_TRUE(put_file(path, data)) << path;
}

// ---- subprocesses ------------------------------------------------------------

struct run_result {
  int status = -1;       // exit status; -1 when it did not exit by itself
  int signal = 0;        // the signal that ended it; 0 when it exited
  int wait_status = -1;  // as waitpid reported it; -1 when it could not run
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string read_back(FILE *f) {
  std::string text;
  if (f == nullptr) return text;
  rewind(f);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// Runs argv[0] (a path) with the arguments, in `cwd` when not empty, with
// its standard output and error captured. `env` changes the inherited
// environment: "NAME=value" sets a variable, a bare "NAME" removes it.
inline run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                              const std::string &cwd = "") {
  run_result r;
  if (argv.empty()) return r;
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) fclose(out);
    if (err != nullptr) fclose(err);
    return r;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0) _exit(127);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const std::string &e : env) {
      size_t eq = e.find('=');
      if (eq == std::string::npos)
        unsetenv(e.c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid) {
    r.wait_status = st;
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  }
  r.out = read_back(out);
  r.err = read_back(err);
  return r;
}

// Runs a command line with /bin/sh, as run_program does.
inline run_result run_shell(const std::string &command, const std::vector<std::string> &env = {},
                            const std::string &cwd = "") {
  return run_program({"/bin/sh", "-c", command}, env, cwd);
}

// ---- the sim camera's trace ----------------------------------------------------

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Whether `line` begins with `prefix`; with `whole_word`, only when a blank
// or the line end follows it ("sleep" then matches "sleep 5000", never
// "sleeping").
inline bool has_prefix(const std::string &line, const std::string &prefix, bool whole_word = false) {
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  return !whole_word || line.size() == prefix.size() || line[prefix.size()] == ' ';
}

// Lines of `text` that begin with `prefix`.
inline std::vector<std::string> lines_with_prefix(const std::string &text, const std::string &prefix,
                                                  bool whole_word = false) {
  std::vector<std::string> out;
  for (std::string &l : lines_of(text))
    if (has_prefix(l, prefix, whole_word)) out.push_back(std::move(l));
  return out;
}

inline int count_prefix(const std::string &text, const std::string &prefix, bool whole_word = false) {
  return static_cast<int>(lines_with_prefix(text, prefix, whole_word).size());
}

// The operations the sim recorded for the camera in `dir`.
inline std::string trace_text(const std::string &dir) { return read_file(dir + "/sim/trace.log"); }

inline std::vector<std::string> trace_lines(const std::string &dir, const std::string &prefix,
                                            bool whole_word = false) {
  return lines_with_prefix(trace_text(dir), prefix, whole_word);
}

inline int trace_count(const std::string &dir, const std::string &prefix, bool whole_word = false) {
  return count_prefix(trace_text(dir), prefix, whole_word);
}

// Empties the trace in place: a running sim keeps it open.
inline void clear_trace(const std::string &dir) { (void)!truncate((dir + "/sim/trace.log").c_str(), 0); }

// ---- sim cameras ---------------------------------------------------------------

// Path of a program of this build (bin/update, bin/upfw-simcam, ...).
inline std::string bin(const std::string &name) { return std::string(UPFW_BIN_DIR) + "/" + name; }

inline bool have_tool(const std::string &name) { return access(bin(name).c_str(), X_OK) == 0; }


// Makes a sim camera in `dir` with upfw-simcam's options; its output and
// exit status in the result. The test's own sim root is not passed on.
inline run_result create_camera(const std::string &dir, const std::vector<std::string> &options = {}) {
  std::vector<std::string> argv = {bin("upfw-simcam"), "create", dir};
  argv.insert(argv.end(), options.begin(), options.end());
  return run_program(argv, {"UPFW_SIM_ROOT", "UPFW_SIM_TOOL_PID"});
}

}  // namespace ts

// Skips the case in a build without the simulated camera (the camera's own
// build runs only the cases that need no sim); in a build with it, fails the
// case when the companion tools that make sim cameras and images are missing.
#define UPFW_SKIP_WITHOUT_SIM()                                               \
  do {                                                                        \
    if (!UPFW_TEST_HAVE_SIM) GTEST_SKIP() << "built without the sim";         \
    if (!ts::have_tool("upfw-simcam") || !ts::have_tool("upfw-pack"))         \
      GTEST_FAIL() << "upfw-simcam or upfw-pack not built";                   \
  } while (0)
