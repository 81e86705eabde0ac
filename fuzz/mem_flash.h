// The simulated camera's MTD devices kept in memory, for the fuzz targets:
// a write of a flash page through the sim costs several file-system calls
// (and the geometry files are read again after every open), far more than
// the tool's own work on the page. Built only into fuzz targets and their
// test (see fuzz/CMakeLists.txt), never into the tool.
//
// A device is taken in from the sim as it stands (mem_flash_take): its
// geometry and bad blocks as the sim reports them, and its bytes. From
// mem_flash_start on, the platform layer runs the table under it with the
// calls on those devices answered from memory, as the sim answers them (by
// the same rules, sim/mtd_rules.h):
//   - open gives a real descriptor (an empty memory file of the device's
//     length), so that seeks and fstat behave as on the sim's device file;
//   - reads copy from memory (short at the end, no bad-block check);
//   - writes are refused as the sim refuses them (EROFS on ROM; ENOSPC at
//     or past the end, a write over it cut to the end; EINVAL for NAND
//     writes not in whole pages; EIO over a bad block) and otherwise store
//     old AND data (RAM: the data as it is);
//   - the MTD requests give the sim's geometry, bad-block answers (EINVAL
//     outside the device) and erases (EROFS, EINVAL when not whole blocks
//     inside the device, EIO stopping at a bad block, else 0xFF).
// Everything else (plain files, the shell, other descriptors) goes to the
// table under it. There is no fault list, power cut or trace for these
// devices: the fuzz targets use none.
#pragma once

#include <cstddef>
#include <cstdint>

struct plat_ops;

// Takes in the sim's device `camera_path` ("/dev/mtd3") through the table
// in use. 0, or -1 with errno (not an MTD device, too many devices).
int mem_flash_take(const char *camera_path);
// Puts the table `under` with the taken devices in memory in place for the
// process (until the next plat_init or plat_use_ops).
void mem_flash_start(const plat_ops *under);
// The bytes of a taken device and their number, for a test or a fuzz
// target to set between runs (the device then counts as changed for the
// next mem_flash_fill); nullptr when it was not taken.
uint8_t *mem_flash_bytes(const char *camera_path, size_t *size);
// Sets every byte of each device to `byte`, as a whole new flash (a fuzz
// target's state before an input): only the devices written or erased
// since the last fill, or handed out by mem_flash_bytes, need it.
void mem_flash_fill(uint8_t byte);
// Forgets every device (their descriptors must be closed).
void mem_flash_clear(void);
