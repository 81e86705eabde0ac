// Reads an Ethernet PHY register through the MDIO controller mapped from
// /dev/mem at 0x10011000.
#pragma once

#include <cstdint>

// The register's 32-bit content; -1 when /dev/mem cannot be opened or
// mapped; 0 when the controller is not ready or the command does not finish.
int get_net_phy_id(uint8_t phy, uint8_t reg);
int mdio_map_open(void);
void mdio_map_close(void);
int mdio_wait_ready(void);
