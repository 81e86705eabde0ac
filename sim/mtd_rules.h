// The rules of raw flash behind Linux MTD as the simulated camera plays
// them, in one place for both backings of a simulated device: the device
// file under the sim root (sim_flash.cpp, sim_program.cpp) and the fuzz
// targets' devices kept in memory (fuzz/mem_flash.cpp). The rules decide
// what a request does and which error it fails with; a backing keeps the
// bytes and the list of bad erase blocks.
//
//   NAND (SLC or MLC): a write starts on a page boundary and covers whole
//     pages (EINVAL otherwise); a write or an erase that touches a bad
//     erase block fails with EIO; programming only clears bits
//     (new = old AND data).
//   NOR: any offset and length, ANDed all the same; no bad blocks.
//   RAM stores the data as given; ROM refuses writes and erases (EROFS).
//   Every type: a write at or past the end fails with ENOSPC, one running
//   past it is cut to the end; an erase needs whole erase blocks inside the
//   device (EINVAL) and goes block by block, stopping with EIO at the first
//   bad one; MEMGETBADBLOCK refuses an offset outside the device (EINVAL).
#pragma once

#include <cstddef>
#include <cstdint>

// MTD type codes, as MEMGETINFO gives them.
enum { MTD_ABSENT = 0, MTD_RAM = 1, MTD_ROM = 2, MTD_NOR = 3, MTD_NAND = 4, MTD_MLC_NAND = 8 };
// NAND flash (SLC or MLC): written in whole pages, with bad erase blocks.
inline bool mtd_is_nand(int type) { return type == MTD_NAND || type == MTD_MLC_NAND; }

// A device's geometry at the moment of a request.
struct mtd_geom {
  int type;  // MTD type code
  uint32_t erasesize, writesize, oobsize;
  uint64_t size;  // bytes
};

// A device's bad erase blocks as its backing keeps them: in_range(ctx,
// first, last) is 1 when a block with index in [first, last] is marked bad.
// The rules ask it for NAND only.
struct mtd_bad_blocks {
  int (*in_range)(void *ctx, uint64_t first, uint64_t last);
  void *ctx;
};

// MEMGETINFO's flags for a type: MTD_CAP_NANDFLASH, MTD_CAP_NORFLASH or none.
uint32_t mtd_info_flags(int type);

// Why a write of *n bytes at `offset` is refused (an errno value), or 0
// when it is taken; *n is cut to the device's end.
int mtd_write_refusal(const mtd_geom &g, const mtd_bad_blocks &bad, uint64_t offset, size_t *n);

// Programs n bytes of a write that was taken into dst, the bytes the
// device held there: RAM takes them as given, flash keeps old AND data.
void mtd_program(int type, unsigned char *dst, const unsigned char *src, size_t n);
// dst &= src (flash programming: bits only go from 1 to 0), a word at a time.
void mtd_and_into(unsigned char *dst, const unsigned char *src, size_t n);

// MEMERASE of `length` bytes from `start`: refused with EROFS or EINVAL
// before any block is touched, else block by block: a bad block ends it
// with EIO, the blocks before it erased; any other block is handed to
// erase_block(ctx, at), which sets it to 0xFF and returns 0 to go on, an
// errno value to fail the erase with, or k_mtd_erase_stop to end it there
// with 0 (the power went). 0, or the errno value.
constexpr int k_mtd_erase_stop = -1;
int mtd_erase(const mtd_geom &g, const mtd_bad_blocks &bad, uint64_t start, uint64_t length,
              int (*erase_block)(void *ctx, uint64_t at), void *ctx);

// MEMGETBADBLOCK at `offset`: 0 with *answer 1 (bad) or 0, or EINVAL for an
// offset outside the device. NOR and the rest know no bad blocks.
int mtd_bad_block(const mtd_geom &g, const mtd_bad_blocks &bad, int64_t offset, int *answer);
