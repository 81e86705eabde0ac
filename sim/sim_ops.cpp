// The simulated camera's table of operations. Every entry leaves errno as
// it found it when the call succeeds, as a system call does: the sim's own
// look-ups behind a call (bad-block lists, the power-cut count, missing
// files among them) must not show up in the tool's later error reports.
#include "sim/sim_internal.h"

#include <cerrno>
#include <type_traits>

namespace {

// Whether a call succeeded, by the value it returns.
template <typename T>
bool succeeded(T r) {
  return r >= 0;
}
bool succeeded(FILE *f) { return f != nullptr; }
bool succeeded(void *p) { return p != nullptr; }
bool succeeded(const char *) { return true; }
bool succeeded(uint32_t) { return true; }

// keep_errno<F>::call runs F and puts errno back unless F failed.
template <auto F>
struct keep_errno;
template <typename R, typename... A, R (*F)(A...)>
struct keep_errno<F> {
  static R call(A... args) {
    const int saved = errno;
    if constexpr (std::is_void_v<R>) {
      F(args...);
      errno = saved;
    } else {
      R r = F(args...);
      if (succeeded(r)) errno = saved;
      return r;
    }
  }
};

// The simulated flash has no write protection.
int no_lock(int, uint32_t, uint32_t) { return 0; }

}  // namespace

const plat_ops plat_sim_ops = {
    keep_errno<sim_resolve>::call, keep_errno<sim_shell_path>::call,
    keep_errno<sim_open>::call, keep_errno<sim_close>::call, keep_errno<sim_read>::call,
    keep_errno<sim_write>::call, keep_errno<sim_pread>::call, keep_errno<sim_pwrite>::call,
    keep_errno<sim_stat>::call, keep_errno<sim_access>::call, keep_errno<sim_fopen>::call,
    keep_errno<sim_mtd_getinfo>::call, keep_errno<sim_mtd_getbadblock>::call, keep_errno<sim_mtd_erase>::call,
    keep_errno<no_lock>::call, keep_errno<no_lock>::call,
    keep_errno<sim_system>::call, keep_errno<sim_popen_read>::call, keep_errno<sim_pclose>::call,
    keep_errno<sim_umount>::call, keep_errno<sim_sleep_us>::call,
    keep_errno<sim_i2c_ioctl>::call, keep_errno<sim_i2c_read_byte>::call,
    keep_errno<sim_mem_map>::call, keep_errno<sim_mem_unmap>::call,
    keep_errno<sim_reg_read32>::call, keep_errno<sim_reg_write32>::call,
};
