// The simulated camera's shell, kernel calls, sleeps, identity EEPROM and
// MDIO controller.
#include "sim/sim_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The environment of a camera command: this process's own, which carries
// UPFW_SIM_ROOT and UPFW_SIM_TOOL_PID (set when the sim started), with PATH
// set to the camera's program folders only. `path_var` holds the PATH
// entry; free the array (not its strings). nullptr when out of memory.
char **camera_env(char *path_var, size_t size) {
  snprintf(path_var, size, "PATH=%s/bin:%s/usr/sbin", sim_root_path(), sim_root_path());
  size_t n = 0;
  while (environ[n] != nullptr) n++;
  char **env = static_cast<char **>(malloc((n + 2) * sizeof *env));
  if (env == nullptr) return nullptr;
  size_t used = 0;
  env[used++] = path_var;
  for (size_t i = 0; i < n; i++)
    if (strncmp(environ[i], "PATH=", 5) != 0) env[used++] = environ[i];
  env[used] = nullptr;
  return env;
}

// The trace line of a command: one line per operation, so the command's
// final line ends (the /proc/mtd look-up ends in one) are left out and a
// line end inside it is shown as \n.
void trace_command(const char *command) {
  char text[8192];
  size_t n = strlen(command);
  while (n > 0 && (command[n - 1] == '\n' || command[n - 1] == '\r')) n--;
  size_t used = 0;
  for (size_t i = 0; i < n && used + 2 < sizeof text; i++) {
    if (command[i] == '\n') {
      text[used++] = '\\';
      text[used++] = 'n';
    } else {
      text[used++] = command[i];
    }
  }
  text[used] = '\0';
  sim_trace(sim_line().word("shell ").word(text));
}

}  // namespace

int sim_system(const char *command) {
  trace_command(command);
  char path_var[2 * PATH_MAX + 32];
  char **env = camera_env(path_var, sizeof path_var);
  if (env == nullptr) return -1;
  int status = dev_system_env(command, env);
  int err = errno;
  free(env);
  errno = err;
  return status;
}

FILE *sim_popen_read(const char *command) {
  trace_command(command);
  char path_var[2 * PATH_MAX + 32];
  char **env = camera_env(path_var, sizeof path_var);
  if (env == nullptr) return nullptr;
  FILE *stream = dev_popen_env(command, env);
  int err = errno;
  free(env);
  errno = err;
  return stream;
}

int sim_pclose(FILE *stream) { return plat_device_ops.pclose(stream); }

// umount(2): refused with EBUSY while DIR/sim/umount_busy exists; otherwise
// the lines of DIR/proc/mounts whose mount directory is `path` go away.
int sim_umount(const char *path) {
  char file[PATH_MAX];
  int err = 0;
  if (sim_under_root("/sim/umount_busy", file, sizeof file) != 0) {
    err = ENAMETOOLONG;
  } else if (access(file, F_OK) == 0) {
    err = EBUSY;
  } else if (sim_under_root("/proc/mounts", file, sizeof file) == 0) {
    FILE *f = fopen(file, "re");
    char *kept = nullptr;
    size_t kept_len = 0;
    bool changed = false;
    if (f != nullptr) {
      FILE *out = open_memstream(&kept, &kept_len);
      char line[4096];
      while (out != nullptr && fgets(line, sizeof line, f) != nullptr) {
        char dev[1024], dir[2048];
        if (sscanf(line, "%1023s %2047s", dev, dir) == 2 && strcmp(dir, path) == 0) {
          changed = true;
          continue;
        }
        fputs(line, out);
      }
      fclose(f);
      if (out != nullptr) fclose(out);
      if (changed && kept != nullptr) {
        f = fopen(file, "we");
        if (f == nullptr || fwrite(kept, 1, kept_len, f) != kept_len) err = EIO;
        if (f != nullptr && fclose(f) != 0) err = EIO;
      }
      free(kept);
    }
  }
  sim_trace(sim_line().word("umount ").word(path).word(" 0").fail(err));
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

void sim_sleep_us(unsigned long usec) {
  sim_trace(sim_line().word("sleep ").dec(usec));
  const char *real = getenv("UPFW_SIM_REAL_SLEEP");
  if (real != nullptr && strcmp(real, "1") == 0) plat_device_ops.sleep_us(usec);
}

// ---- identity EEPROM: DIR/dev/i2c-N, byte a = register a ----------------------------

int sim_i2c_ioctl(int fd, unsigned long request, unsigned long arg) {
  (void)arg;
  sim_fd *e = sim_fd_get(fd);
  if (e == nullptr || e->kind != SIM_I2C) {
    errno = ENOTTY;
    return -1;
  }
  if (request == 0x0703 || request == 0x0709 || request == 0x070A) return 0;
  errno = EINVAL;
  return -1;
}

ssize_t sim_i2c_read_byte(int fd, uint8_t *byte) {
  sim_fd *e = sim_fd_get(fd);
  if (e == nullptr || e->kind != SIM_I2C) return read(fd, byte, 1);
  unsigned reg = *byte;
  int err = 0;
  ssize_t r = -1;
  if (sim_fault(OP_I2CREAD, e->path)) {
    err = EIO;
  } else {
    r = pread(fd, byte, 1, static_cast<off_t>(reg));
    if (r < 0) err = errno;
  }
  sim_trace(sim_line().word("i2cread ").word(e->path).word(" ").hex(reg, 2).fail(err));
  if (err != 0) {
    errno = err;
    return -1;
  }
  return r;
}

// ---- MDIO controller behind /dev/mem --------------------------------------------------

namespace {

constexpr size_t k_mdio_ctrl = 0x100;
constexpr size_t k_mdio_data = 0x104;
constexpr uint32_t k_ready_bit = 1u << 15;

struct mem_window {
  void *base;
  size_t length;  // mapped bytes (whole pages)
  int ready, finish;
  uint32_t value;
  int command_written;
};
mem_window g_windows[4];

// The window mapped at `base`; with nullptr, a free slot.
mem_window *window_of(void *base) {
  for (auto &w : g_windows)
    if (w.base == base) return &w;
  return nullptr;
}

// DIR/sim/mdio: key=value lines for ready, finish and value.
void load_mdio(mem_window *w) {
  w->ready = 1;
  w->finish = 1;
  w->value = 0xFFFF;
  char file[PATH_MAX];
  if (sim_under_root("/sim/mdio", file, sizeof file) != 0) return;
  FILE *f = fopen(file, "re");
  if (f == nullptr) return;
  char line[128];
  while (fgets(line, sizeof line, f) != nullptr) {
    char key[32], text[32];
    if (sscanf(line, " %31[^= ] = %31s", key, text) != 2) continue;
    unsigned long v = strtoul(text, nullptr, 0);
    if (strcmp(key, "ready") == 0) w->ready = v != 0;
    if (strcmp(key, "finish") == 0) w->finish = v != 0;
    if (strcmp(key, "value") == 0) w->value = static_cast<uint32_t>(v);
  }
  fclose(f);
}

}  // namespace

void *sim_mem_map(int fd, size_t length, off_t phys) {
  sim_fd *e = sim_fd_get(fd);
  if (e == nullptr || e->kind != SIM_MEM) return plat_device_ops.mem_map(fd, length, phys);
  int err = 0;
  void *base = nullptr;
  mem_window *slot = window_of(nullptr);
  if (sim_fault(OP_MMAP, e->path)) {
    err = EIO;
  } else if (slot == nullptr) {
    err = ENOMEM;
  } else {
    // The kernel maps whole pages: the registers beyond `length` but within
    // the page are reachable, as on the camera.
    long page = sysconf(_SC_PAGESIZE);
    size_t whole = (length + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    if (whole == 0) whole = static_cast<size_t>(page);
    base = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      err = errno;
      base = nullptr;
    } else {
      slot->base = base;
      slot->length = whole;
      slot->command_written = 0;
      load_mdio(slot);
    }
  }
  sim_trace(sim_line().word("mmap ").word(e->path).word(" ").hex(static_cast<uint64_t>(phys), 8).word(" ").dec(length).fail(err));
  if (err != 0) errno = err;
  return base;
}

int sim_mem_unmap(void *base, size_t length) {
  mem_window *w = base != nullptr ? window_of(base) : nullptr;
  if (w == nullptr) return plat_device_ops.mem_unmap(base, length);
  int r = munmap(base, w->length);
  *w = mem_window{};
  return r;
}

uint32_t sim_reg_read32(void *base, size_t offset) {
  mem_window *w = base != nullptr ? window_of(base) : nullptr;
  if (w != nullptr && offset == k_mdio_ctrl) {
    int bit = w->command_written ? w->finish : w->ready;
    return bit ? k_ready_bit : 0;
  }
  if (w != nullptr && offset == k_mdio_data) return w->command_written && w->finish ? w->value : 0;
  return *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(base) + offset);
}

void sim_reg_write32(void *base, size_t offset, uint32_t value) {
  mem_window *w = base != nullptr ? window_of(base) : nullptr;
  if (w != nullptr && offset == k_mdio_ctrl) {
    sim_trace(sim_line().word("mdio_cmd ").hex(value, 8));
    w->command_written = 1;
  }
  *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(base) + offset) = value;
}
