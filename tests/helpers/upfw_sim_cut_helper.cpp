// Test helper for power cuts: a small "tool" that starts children the way
// the update tool does (a background command and a read pipe), notes their
// process ids, then changes flash until the sim cuts the power.
//
//   upfw-sim-cut-helper PIDFILE write DEV OFFSET SIZE COUNT   COUNT writes of SIZE zero bytes
//   upfw-sim-cut-helper PIDFILE erase DEV START LENGTH        one MEMERASE
//   upfw-sim-cut-helper PIDFILE shell COMMAND                 one shell command
//
// Exits with the operation's status; a power cut kills it with SIGKILL.
#include "platform/platform.h"
#include "sim/sim.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

static void note_pid(const char *pid_file, const char *text) {
  int fd = open(pid_file, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, text, strlen(text));
  (void)w;
  close(fd);
}

int main(int argc, char **argv) {
  if (argc < 4 || plat_init() != 0 || !plat_sim_active()) return 2;
  const char *pid_file = argv[1];
  char cmd[4096];
  // A child that the shell leaves in the background (reparented to init).
  snprintf(cmd, sizeof cmd, "sleep 30 >/dev/null 2>&1 & echo $! >> %s", pid_file);
  plat_system(cmd);
  // A child still attached to this process through a pipe.
  FILE *child = plat_popen_read("echo $$; exec sleep 30");
  char line[32] = "";
  if (child == nullptr || fgets(line, sizeof line, child) == nullptr) return 3;
  note_pid(pid_file, line);

  const char *op = argv[2];
  int status = 0;
  if (strcmp(op, "write") == 0 && argc == 7) {
    size_t size = strtoul(argv[5], nullptr, 0);
    unsigned long count = strtoul(argv[6], nullptr, 0);
    off_t offset = static_cast<off_t>(strtoull(argv[4], nullptr, 0));
    void *zeros = calloc(1, size);
    int fd = plat_open(argv[3], O_RDWR);
    for (unsigned long i = 0; i < count && fd >= 0 && zeros != nullptr; i++) {
      if (plat_pwrite(fd, zeros, size, offset + static_cast<off_t>(i * size)) != static_cast<ssize_t>(size)) status = 1;
    }
    if (fd < 0) status = 1;
    // The device stays open: the process's end closes it, as some of the
    // tool's exit paths do.
    free(zeros);
  } else if (strcmp(op, "erase") == 0 && argc == 6) {
    int fd = plat_open(argv[3], O_RDWR);
    if (fd < 0 || plat_mtd_erase(fd, static_cast<uint32_t>(strtoul(argv[4], nullptr, 0)),
                                 static_cast<uint32_t>(strtoul(argv[5], nullptr, 0))) != 0)
      status = 1;
    if (fd >= 0) plat_close(fd);
  } else if (strcmp(op, "shell") == 0 && argc == 4) {
    int r = plat_system(argv[3]);
    status = r == 0 ? 0 : 1;
  } else {
    status = 2;
  }
  // Not cut: end the children ourselves.
  snprintf(cmd, sizeof cmd, "kill $(cat %s) 2>/dev/null", pid_file);
  system(cmd);
  plat_pclose(child);
  return status;
}
