// Release of the AI partition and cache drops around the partition writes.
#include "upgrade/sysprep.h"

#include <cstdio>
#include <cstring>
#include <mntent.h>
#include <unistd.h>

#include "platform/platform.h"
#include "upgrade/update_logs.h"

namespace {

const char *const ai_apps[] = {"lpr", "lpr_tw", "lpr_can", "lpr_chn", "face", "avserver"};
constexpr int umount_retry_limit = 15;
constexpr unsigned long two_seconds_us = 2000000UL;

// Runs a command whose text holds one camera path, resolved for the shell.
// Returns the command's status, or -1 when the command did not fit.
int run_with_path(const char *format, const char *camera_path) {
  char path[512];
  plat_shell_path(camera_path, path, sizeof(path));
  char cmd[640];
  int n = snprintf(cmd, sizeof(cmd), format, path);
  if (n < 0 || (size_t)n >= sizeof(cmd)) return -1;
  return plat_system(cmd);
}

void detach_ai_ubi(void) { run_with_path("ubidetach -d 1 %s", "/dev/ubi_ctrl"); }

}  // namespace

int kill_ai_apps(void) {
  // The shell's redirection would follow a symbolic link put at the path.
  plat_unlink("/mnt/nand/lsof.txt");
  run_with_path("lsof | grep nand > %s", "/mnt/nand/lsof.txt");
  for (size_t i = 0; i < sizeof(ai_apps) / sizeof(ai_apps[0]); i++) {
    char cmd[256];
    snprintf(cmd, sizeof(cmd), i == 0 ? "killall -9 %s;" : "killall -9 %s", ai_apps[i]);
    plat_system(cmd);
  }
  plat_sleep_us(two_seconds_us);
  detach_ai_ubi();
  return 0;
}

int umount_ai_pass(FILE *table, int *count) {
  bool found = false;
  while (struct mntent *m = getmntent(table)) {
    printf("====== mnt_dir:[%s] ======= \n", m->mnt_dir);
    if (!strstr(m->mnt_dir, "nand4") && !strstr(m->mnt_dir, "nand5")) continue;
    if (plat_access("/mnt/nand4", F_OK) == 0) plat_umount("/mnt/nand4");
    if (plat_access("/mnt/nand5", F_OK) == 0) plat_umount("/mnt/nand5");
    found = true;
    ++*count;
    if (*count > umount_retry_limit) return -1;
    plat_sleep_us(two_seconds_us);
  }
  return found ? 1 : 0;
}

int umount_ai_parts(void) {
  int count = 0;
  for (;;) {
    FILE *table = plat_fopen("/proc/mounts", "r");
    if (!table) {
      fprintf(stderr, "Open /proc/mounts failed.");
      return -17;
    }
    const int pass = umount_ai_pass(table, &count);
    fclose(table);
    if (pass < 0) {
      upfw_log_result(255, "Umount ai part more than 30.");
      kill_ai_apps();
      fprintf(stderr, "Umount ai partition more than 30.");
      return -17;
    }
    if (pass == 0) break;
  }
  detach_ai_ubi();
  return 0;
}

int clean_memory(void) {
  if (run_with_path("echo 3 > %s", "/proc/sys/vm/drop_caches") != 0) {
    fprintf(stderr, "clean memory error!\n");
    return -1;
  }
  plat_system("sync");
  return 0;
}
