// The bytes of a simulated flash device file: programming (bits go from 1
// to 0 only: new = old AND data), erasing (0xFF), and what a descriptor
// knows to be erased, so that a page written into erased flash costs no
// read of the old page.
//
// What a descriptor knows holds only while nothing can have changed the
// file behind it: it was the file's only writer, in any process, when it
// began to keep it (see sole_writer); the change generation has not moved
// since (any open of a file in DIR/dev moves it, and so does another
// process closing the device file after writing it); no other descriptor
// of this process has changed flash since; the geometry and the file's
// length are the same. Without change notices nothing is kept and every
// write reads the old bytes.
#include "sim/sim_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Scratch for read-modify-write and erase; the tool is single-threaded.
constexpr size_t k_chunk = 64 * 1024;
unsigned char g_old[k_chunk];
unsigned char g_ones[k_chunk];

// Flash-changing operations of this process, through any descriptor.
uint64_t g_flash_changes = 0;

// Fuzz builds instrument every branch for coverage; the loops below are
// plain data movement whose branches tell a fuzzer nothing, yet ran once
// per word of every flash write.
#if defined(__clang__)
#define SIM_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define SIM_NO_COVERAGE
#endif

const unsigned char *ones(void) {
  if (g_ones[0] != 0xFF) memset(g_ones, 0xFF, sizeof g_ones);
  return g_ones;
}

// One past the last byte of p[0..n) that is not 0xFF; 0 when all are.
SIM_NO_COVERAGE size_t used_end(const unsigned char *p, size_t n) {
  while (n >= sizeof(uint64_t)) {
    uint64_t w;
    memcpy(&w, p + n - sizeof w, sizeof w);
    if (w != UINT64_MAX) break;
    n -= sizeof w;
  }
  while (n > 0 && p[n - 1] == 0xFF) n--;
  return n;
}

// Whether descriptor fd is the only one open for writing on its file, in
// this process or any other, and the file has no other name: the kernel
// grants a write lease only then (it is given back at once). A writer that
// opens the file later shows as an open in DIR/dev, which moves the change
// generation; one that held it open before cannot write behind the map.
// Without the lease (no permission, a file system without leases) nothing
// is kept.
bool sole_writer(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_nlink != 1 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
  (void)fcntl(fd, F_SETLEASE, F_UNLCK);
  return true;
}

// Room for a map of `blocks` entries in e. The map lives in pages of its
// own, not in the malloc heap: made while the writer holds its large
// buffers, a small block there kept the heap from reusing the room they
// left, and the tool's peak memory grew by a third of a MiB.
uint32_t *map_room(sim_fd *e, size_t blocks) {
  const size_t bytes = (blocks > 0 ? blocks : 1) * sizeof(uint32_t);
  if (e->clean_from != nullptr && e->clean_room >= bytes) return e->clean_from;
  sim_clean_release(e);
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  e->clean_from = static_cast<uint32_t *>(p);
  e->clean_room = bytes;
  return e->clean_from;
}

// The descriptor's erased map, emptied when it may be stale; nullptr when
// nothing may be kept. What was decided holds while the generation, the
// flash changes of this process and the geometry stay as they were.
uint32_t *clean_map(int fd, sim_fd *e, const mtd_geom &g) {
  if (!sim_notices_on() || g.type == MTD_RAM || g.erasesize == 0) return nullptr;
  const size_t blocks = static_cast<size_t>(g.size / g.erasesize);
  // The geometry read of this same operation brought geom_gen up to date.
  if (e->clean_gen == e->geom_gen && e->clean_epoch == g_flash_changes && e->clean_blocks == blocks &&
      e->clean_erasesize == g.erasesize)
    return e->clean_from;
  e->clean_gen = e->geom_gen;
  e->clean_epoch = g_flash_changes;
  e->clean_blocks = blocks;
  e->clean_erasesize = g.erasesize;
  uint32_t *map = sole_writer(fd) ? map_room(e, blocks) : nullptr;
  if (map == nullptr) {  // decided: nothing kept until something moves
    sim_clean_release(e);
    return nullptr;
  }
  for (size_t b = 0; b < blocks; b++) map[b] = k_clean_unknown;
  return map;
}

// After a change through e: every other descriptor's map is stale; what e
// decided stays valid, its map kept up to date by the caller.
void changed(sim_fd *e) {
  g_flash_changes++;
  if (e->clean_epoch + 1 == g_flash_changes) e->clean_epoch = g_flash_changes;
}

// Whether the device file is still as this descriptor's map knows it: the
// length of this operation's geometry (a truncate(2) by path changes it
// without a notice) and one name (a name made since, outside DIR/dev, may
// have been opened and written unnoticed). A length that moved is taken in
// for the operations after this one; the map is rebuilt either way.
bool file_as_kept(int fd, sim_fd *e, const mtd_geom &g) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_size) == g.size && st.st_nlink == 1) return true;
  e->geom.size = static_cast<uint64_t>(st.st_size);
  e->clean_gen = 0;
  return false;
}

// Reads erase block b once and notes from where on it is erased.
// 0, or -1 with errno.
int learn_block(int fd, const mtd_geom &g, uint32_t *map, size_t b) {
  const uint64_t start = static_cast<uint64_t>(b) * g.erasesize;
  uint32_t end = 0;
  for (uint32_t at = 0; at < g.erasesize;) {
    const size_t n = g.erasesize - at < k_chunk ? g.erasesize - at : k_chunk;
    const ssize_t got = pread(fd, g_old, n, static_cast<off_t>(start + at));
    if (got < 0) return -1;
    if (static_cast<size_t>(got) < n) return 0;  // cut shorter: left unknown, the write reports it
    const size_t used = used_end(g_old, n);
    if (used > 0) end = at + static_cast<uint32_t>(used);
    at += static_cast<uint32_t>(n);
  }
  map[b] = end;
  return 0;
}

// old AND data, or the data as it is (RAM, or flash known erased).
int store(int fd, const unsigned char *src, size_t n, uint64_t offset, bool as_is) {
  const off_t at = static_cast<off_t>(offset);
  if (!as_is) {
    const ssize_t got = pread(fd, g_old, n, at);
    if (got < 0) return -1;
    if (static_cast<size_t>(got) < n) {  // cut shorter under the write
      errno = ENOSPC;
      return -1;
    }
    mtd_and_into(g_old, src, n);
    src = g_old;
  }
  return pwrite(fd, src, n, at) == static_cast<ssize_t>(n) ? 0 : -1;
}

// Sets `length` bytes at `offset` to 0xFF. Stretches that already hold
// 0xFF are left unwritten: the bytes come out the same, and the host is
// spared dirtying (and later flushing) the pages of a flash that is
// already erased, as most of a fresh camera's is. Pages are written from a
// block's start, so a first small look settles most blocks that hold
// data; once a stretch held data, the rest is written without reading it.
int fill_erased(int fd, uint64_t offset, uint64_t length) {
  constexpr size_t k_first_look = 4096;
  bool holds_data = false;
  for (size_t look = k_first_look; length > 0; look = k_chunk) {
    size_t n = length < k_chunk ? static_cast<size_t>(length) : k_chunk;
    if (!holds_data && n > look) n = look;
    const off_t at = static_cast<off_t>(offset);
    if (!holds_data) holds_data = pread(fd, g_old, n, at) != static_cast<ssize_t>(n) || used_end(g_old, n) != 0;
    if (holds_data && pwrite(fd, ones(), n, at) != static_cast<ssize_t>(n)) return -1;
    offset += n;
    length -= n;
  }
  return 0;
}

}  // namespace

void sim_clean_release(sim_fd *e) {
  if (e->clean_from != nullptr) munmap(e->clean_from, e->clean_room);
  e->clean_from = nullptr;
  e->clean_room = 0;
}

int sim_program(int fd, sim_fd *e, const mtd_geom &g, const unsigned char *data, size_t count, uint64_t offset) {
  uint32_t *map = g.type == MTD_RAM ? nullptr : clean_map(fd, e, g);
  // Bytes stored without a read of the old ones must land inside the file
  // as it is now; otherwise the old bytes are read (and a file cut shorter
  // refuses the write there).
  if ((map != nullptr || g.type == MTD_RAM) && !file_as_kept(fd, e, g)) {
    map = nullptr;
    if (g.type == MTD_RAM && e->geom.size < offset + count) {
      errno = ENOSPC;
      return -1;
    }
  }
  if (g.type == MTD_RAM) {
    changed(e);
    return store(fd, data, count, offset, true);
  }
  int r = 0;
  for (size_t done = 0; done < count && r == 0;) {
    const uint64_t at = offset + done;
    size_t n = count - done < k_chunk ? count - done : k_chunk;
    const size_t b = map != nullptr ? static_cast<size_t>(at / g.erasesize) : 0;
    const bool tracked = map != nullptr && b < e->clean_blocks;
    uint32_t in = 0;
    if (tracked) {
      in = static_cast<uint32_t>(at - static_cast<uint64_t>(b) * g.erasesize);
      if (n > g.erasesize - in) n = g.erasesize - in;
      if (map[b] == k_clean_unknown && learn_block(fd, g, map, b) != 0) r = -1;
    }
    const bool erased = tracked && map[b] != k_clean_unknown && in >= map[b];
    if (r == 0) r = store(fd, data + done, n, at, erased);
    if (tracked && map[b] != k_clean_unknown)
      map[b] = r != 0 ? k_clean_unknown : (map[b] > in + n ? map[b] : in + static_cast<uint32_t>(n));
    done += n;
  }
  changed(e);
  return r;
}

// Erases always look at the bytes (a block already erased is not written):
// an erase that left data standing would be a fault no later read shows.
int sim_erase_block(int fd, sim_fd *e, const mtd_geom &g, uint64_t offset, uint64_t length) {
  uint32_t *map = clean_map(fd, e, g);
  const size_t b = map != nullptr ? static_cast<size_t>(offset / g.erasesize) : 0;
  const bool tracked = map != nullptr && b < e->clean_blocks;
  const int r = fill_erased(fd, offset, length);
  if (tracked) map[b] = r == 0 && length == g.erasesize ? 0 : k_clean_unknown;
  changed(e);
  return r;
}
