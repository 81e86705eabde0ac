// Reads one register of the Ethernet PHY through the MDIO controller of the
// system-on-chip, whose registers are mapped from /dev/mem for the length of
// one probe.
#include "compat/phy_probe.h"

#include <cstdio>
#include <fcntl.h>

#include "platform/platform.h"

namespace {

constexpr off_t MDIO_PHYS_BASE = 0x10011000;
// The kernel maps whole pages, so the two registers beyond 128 bytes are
// covered as well.
constexpr size_t MDIO_MAP_SIZE = 128;
constexpr size_t MDIO_CTRL = 0x100;       // command word / ready bit
constexpr size_t MDIO_READ_DATA = 0x104;  // value of the finished read
constexpr uint32_t MDIO_READY_BIT = 1u << 15;
constexpr int READY_POLLS = 1000;
constexpr unsigned long READY_POLL_US = 100;
constexpr int COMMAND_WAITS = 100;
constexpr unsigned long COMMAND_WAIT_US = 5000;

int mem_fd = -1;
void *map_base = nullptr;

}  // namespace

int mdio_map_open(void) {
  mem_fd = plat_open("/dev/mem", O_RDWR | O_SYNC);
  if (mem_fd < 0) {
    printf("Faile to open /dev/mem .\n");
    mem_fd = -1;
    return -1;
  }
  map_base = plat_mem_map(mem_fd, MDIO_MAP_SIZE, MDIO_PHYS_BASE);
  if (map_base == nullptr) {
    printf("mmap phyaddr %#x failed !\n", static_cast<unsigned>(MDIO_PHYS_BASE));
    plat_close(mem_fd);
    mem_fd = -1;
    return -1;
  }
  printf("init=====map_base=%p\n", map_base);
  return 0;
}

void mdio_map_close(void) {
  if (map_base != nullptr) plat_mem_unmap(map_base, MDIO_MAP_SIZE);
  if (mem_fd >= 0) plat_close(mem_fd);
  map_base = nullptr;
  mem_fd = -1;
}

int mdio_wait_ready(void) {
  int counter = READY_POLLS;
  for (;;) {
    counter--;
    if (counter == 0) return 0;
    if (plat_reg_read32(map_base, MDIO_CTRL) & MDIO_READY_BIT) return counter;
    plat_sleep_us(READY_POLL_US);
  }
}

int get_net_phy_id(uint8_t phy, uint8_t reg) {
  if (mdio_map_open() != 0) return -1;
  if (!mdio_wait_ready()) {
    printf("\n ======== mdio not ready, use new phy 8211 ===== \n");
    mdio_map_close();
    return 0;
  }
  plat_reg_write32(map_base, MDIO_CTRL, 0);
  plat_reg_write32(map_base, MDIO_CTRL, (static_cast<uint32_t>(phy) << 8) | reg);

  bool finished = false;
  for (int i = 0; i < COMMAND_WAITS && !finished; i++) {
    if (mdio_wait_ready())
      finished = true;
    else
      plat_sleep_us(COMMAND_WAIT_US);
  }
  if (!finished) {
    printf("get_net_phy_id failure\n");
    mdio_map_close();
    return 0;
  }
  uint32_t value = plat_reg_read32(map_base, MDIO_READ_DATA);
  mdio_map_close();
  return static_cast<int>(value);
}
