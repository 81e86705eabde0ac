// Shell commands of the simulated camera answered inside the process; see
// mem_shell.h.
#include "fuzz/mem_shell.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "platform/platform_ops.h"
#include "sim/sim.h"

namespace {

plat_ops g_ops;
bool g_started = false;
unsigned g_unknown = 0;
char g_last_unknown[256];

// Streams handed out by popen_read and the buffers behind them.
struct stream_slot {
  FILE *stream;
  char *text;
  int status;
};
stream_slot g_streams[8];

// Camera files held in memory (mem_shell_keep): the path as it appears in
// a command, and the bytes.
struct kept_file {
  char path[PATH_MAX];
  std::string text;
  // Greps of it answered so far: the word, the lines, whether there was one.
  struct answer {
    std::string word, lines;
    bool found;
  };
  std::vector<answer> answers;
};
kept_file g_kept[4];
int g_kept_count = 0;

kept_file *kept(const char *path) {
  for (int i = 0; i < g_kept_count; i++)
    if (strcmp(g_kept[i].path, path) == 0) return &g_kept[i];
  return nullptr;
}

constexpr int exit_status(int code) { return code << 8; }  // as waitpid reports an exit

// "echo TEXT > PATH" with one word of text: the file holds TEXT and a line end.
int echo_into(const char *text, const char *path) {
  if (kept_file *k = kept(path)) {
    k->text = std::string(text) + "\n";
    k->answers.clear();
    return 0;
  }
  FILE *f = fopen(path, "w");
  if (f == nullptr) return 1;
  fprintf(f, "%s\n", text);
  return fclose(f) == 0 ? 0 : 1;
}

void note_unknown(const char *command) {
  g_unknown++;
  snprintf(g_last_unknown, sizeof g_last_unknown, "%s", command);
}

int mem_system(const char *command) {
  char tool[PATH_MAX], words[4][PATH_MAX], extra[2];
  if (strcmp(command, "sync") == 0) return 0;
  // The camera's ubidetach stand-in only records its command line.
  if (strncmp(command, "ubidetach ", 10) == 0) return 0;
  if (sscanf(command, "echo %4095s > %4095s %1s", words[0], words[1], extra) == 2)
    return exit_status(echo_into(words[0], words[1]));
  plat_path("/usr/sbin/flash_erase", tool, sizeof tool);
  if (sscanf(command, "%4095s %4095s %4095s %4095s %1s", words[0], words[1], words[2], words[3], extra) == 4 &&
      strcmp(words[0], tool) == 0) {
    char *argv[] = {words[0], words[1], words[2], words[3], nullptr};
    return exit_status(sim_flash_erase_program(4, argv));
  }
  note_unknown(command);
  return exit_status(127);
}

// The lines of `path` that hold `word`, as one malloc'd text (never nullptr
// unless memory is short); *found tells whether there was one.
char *grep_file(const char *path, const char *word, bool *found) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  if (out == nullptr) return nullptr;
  *found = false;
  const kept_file *k = kept(path);
  FILE *in = k != nullptr ? fmemopen(const_cast<char *>(k->text.data()), k->text.size(), "r") : fopen(path, "r");
  if (in != nullptr) {
    char line[1024];
    while (fgets(line, sizeof line, in) != nullptr) {
      if (strstr(line, word) == nullptr) continue;
      fputs(line, out);
      *found = true;
    }
    fclose(in);
  }
  fclose(out);
  return text;
}

// grep_file for a kept file: the same lines, worked out once per word
// while the file stays as it is.
char *grep_kept(kept_file *k, const char *word, bool *found) {
  for (const kept_file::answer &a : k->answers) {
    if (a.word != word) continue;
    *found = a.found;
    return strdup(a.lines.c_str());
  }
  char *text = grep_file(k->path, word, found);
  if (text != nullptr) k->answers.push_back({word, text, *found});
  return text;
}

FILE *mem_popen_read(const char *command) {
  char path[PATH_MAX], word[256], extra[2];
  if (sscanf(command, "cat %4095s | grep %255s %1s", path, word, extra) != 2) {
    note_unknown(command);
    errno = ENOENT;
    return nullptr;
  }
  for (stream_slot &s : g_streams) {
    if (s.stream != nullptr) continue;
    bool found = false;
    kept_file *k = kept(path);
    s.text = k != nullptr ? grep_kept(k, word, &found) : grep_file(path, word, &found);
    s.stream = s.text != nullptr ? fmemopen(s.text, strlen(s.text), "r") : nullptr;
    if (s.stream == nullptr) {
      free(s.text);
      s.text = nullptr;
      errno = ENOMEM;
      return nullptr;
    }
    s.status = exit_status(found ? 0 : 1);
    return s.stream;
  }
  errno = EMFILE;
  return nullptr;
}

int mem_pclose(FILE *stream) {
  for (stream_slot &s : g_streams) {
    if (s.stream != stream || stream == nullptr) continue;
    const int status = s.status;
    fclose(s.stream);
    free(s.text);
    s = {nullptr, nullptr, 0};
    return status;
  }
  errno = ECHILD;
  return -1;
}

}  // namespace

int mem_shell_start(void) {
  if (!plat_sim_active()) return -1;
  g_ops = plat_sim_ops;
  g_ops.system = mem_system;
  g_ops.popen_read = mem_popen_read;
  g_ops.pclose = mem_pclose;
  g_unknown = 0;
  g_started = true;
  plat_use_ops(&g_ops);
  return 0;
}

unsigned mem_shell_unknown(void) { return g_unknown; }
const char *mem_shell_last_unknown(void) { return g_last_unknown; }
const plat_ops *mem_shell_ops(void) { return g_started ? &g_ops : nullptr; }

int mem_shell_keep(const char *camera_path) {
  if (g_kept_count == static_cast<int>(sizeof g_kept / sizeof g_kept[0])) return -1;
  kept_file &k = g_kept[g_kept_count];
  char real[PATH_MAX];
  FILE *in = fopen(plat_path(camera_path, real, sizeof real), "r");
  if (in == nullptr) return -1;
  k.text.clear();
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) k.text.append(chunk, n);
  fclose(in);
  plat_shell_path(camera_path, k.path, sizeof k.path);
  g_kept_count++;
  return 0;
}
