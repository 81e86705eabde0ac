// mtd_probe: asks a real MTD device the questions whose answers the simulated
// camera has to give in the same way, and prints one line per answer.
//
//   mtd_probe /dev/mtdN BAD_BLOCK_INDEX
//
// The device must be a scratch partition: the probe erases and writes its
// first two erase blocks and BAD_BLOCK_INDEX (a block marked bad).
// Every line reads "probe <what> rc=<value> errno=<name>" so that the harness
// can compare them with what the sim answers.
//
// Built two ways from this one file: for the VM, a static program that makes
// the kernel's own calls; on the host (upfw-mtd-probe, MTD_PROBE_PLATFORM),
// the same questions through the platform layer, so that under
// UPFW_SIM_ROOT the simulated camera answers them.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef MTD_PROBE_PLATFORM
#include "platform/platform.h"

struct probe_info {
  unsigned type, size, erasesize, writesize, oobsize;
};

static int dev_open(const char *path) { return plat_init() == 0 ? plat_open(path, O_RDWR) : -1; }
static void dev_close(int fd) { plat_close(fd); }
static int dev_getinfo(int fd, probe_info *i) {
  plat_mtd_info mi{};
  if (plat_mtd_getinfo(fd, &mi) != 0) return -1;
  *i = {mi.type, mi.size, mi.erasesize, mi.writesize, mi.oobsize};
  return 0;
}
static long dev_badblock(int fd, long long ofs) { return plat_mtd_getbadblock(fd, ofs); }
static long dev_erase(int fd, uint32_t start, uint32_t length) { return plat_mtd_erase(fd, start, length); }
static long dev_lock(int fd, uint32_t start, uint32_t length) { return plat_mtd_lock(fd, start, length); }
static long dev_unlock(int fd, uint32_t start, uint32_t length) { return plat_mtd_unlock(fd, start, length); }
static long dev_pwrite(int fd, const void *buf, size_t n, off_t at) { return plat_pwrite(fd, buf, n, at); }
static long dev_pread(int fd, void *buf, size_t n, off_t at) { return plat_pread(fd, buf, n, at); }
#else
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

struct probe_info {
  unsigned type, size, erasesize, writesize, oobsize;
};

static int dev_open(const char *path) { return open(path, O_RDWR); }
static void dev_close(int fd) { close(fd); }
static int dev_getinfo(int fd, probe_info *i) {
  mtd_info_user mi;
  if (ioctl(fd, MEMGETINFO, &mi) < 0) return -1;
  *i = {mi.type, mi.size, mi.erasesize, mi.writesize, mi.oobsize};
  return 0;
}
static long dev_badblock(int fd, long long ofs) { return ioctl(fd, MEMGETBADBLOCK, &ofs); }
static long dev_region(int fd, unsigned long req, uint32_t start, uint32_t length) {
  erase_info_user e;
  e.start = start;
  e.length = length;
  return ioctl(fd, req, &e);
}
static long dev_erase(int fd, uint32_t start, uint32_t length) { return dev_region(fd, MEMERASE, start, length); }
static long dev_lock(int fd, uint32_t start, uint32_t length) { return dev_region(fd, MEMLOCK, start, length); }
static long dev_unlock(int fd, uint32_t start, uint32_t length) { return dev_region(fd, MEMUNLOCK, start, length); }
static long dev_pwrite(int fd, const void *buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }
static long dev_pread(int fd, void *buf, size_t n, off_t at) { return pread(fd, buf, n, at); }
#endif

static const char *errno_name(int e) {
  switch (e) {
    case 0: return "0";
    case EINVAL: return "EINVAL";
    case EIO: return "EIO";
    case EBADMSG: return "EBADMSG";
    case EUCLEAN: return "EUCLEAN";
    case EPERM: return "EPERM";
    case EROFS: return "EROFS";
    case ENOSPC: return "ENOSPC";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case 524: return "ENOTSUPP";
    default: return "other";
  }
}

static void show(const char *what, long rc, int err) {
  printf("probe %s rc=%ld errno=%s(%d)\n", what, rc, rc < 0 ? errno_name(err) : "0", rc < 0 ? err : 0);
}

// A call's result, with errno as the call left it in *err.
static long answer(long rc, int *err) {
  *err = errno;
  return rc;
}

static long erase(int fd, uint32_t start, uint32_t length, int *err) { return answer(dev_erase(fd, start, length), err); }
static long badblock(int fd, long long ofs, int *err) { return answer(dev_badblock(fd, ofs), err); }
static long write_at(int fd, const void *buf, size_t n, off_t at, int *err) {
  return answer(dev_pwrite(fd, buf, n, at), err);
}
static long read_at(int fd, void *buf, size_t n, off_t at, int *err) { return answer(dev_pread(fd, buf, n, at), err); }

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: mtd_probe /dev/mtdN BAD_BLOCK_INDEX\n");
    return 2;
  }
  int fd = dev_open(argv[1]);
  if (fd < 0) {
    perror(argv[1]);
    return 2;
  }
  probe_info mi;
  int err = 0;
  if (answer(dev_getinfo(fd, &mi), &err) < 0) {
    show("getinfo", -1, err);
    dev_close(fd);
    return 1;
  }
  printf("probe getinfo type=%u size=%u erasesize=%u writesize=%u oobsize=%u\n", mi.type, mi.size,
         mi.erasesize, mi.writesize, mi.oobsize);
  const uint32_t eb = mi.erasesize;
  const uint32_t pg = mi.writesize;
  const uint32_t bad = (uint32_t)strtoul(argv[2], nullptr, 0) * eb;
  unsigned char *page = (unsigned char *)malloc(pg * 2);
  unsigned char *back = (unsigned char *)malloc(pg * 2);
  if (!page || !back) {
    free(page);
    free(back);
    dev_close(fd);
    return 2;
  }
  long rc;

  rc = badblock(fd, 0, &err);
  show("badblock_good", rc, err);
  rc = badblock(fd, bad, &err);
  show("badblock_bad", rc, err);
  rc = badblock(fd, bad + pg, &err);
  show("badblock_bad_unaligned", rc, err);
  rc = badblock(fd, mi.size, &err);
  show("badblock_at_end", rc, err);
  rc = badblock(fd, (long long)mi.size + eb, &err);
  show("badblock_past_end", rc, err);
  rc = badblock(fd, -1, &err);
  show("badblock_negative", rc, err);

  rc = answer(dev_unlock(fd, 0, eb), &err);
  show("unlock", rc, err);
  rc = answer(dev_lock(fd, 0, eb), &err);
  show("lock", rc, err);

  rc = erase(fd, 0, 2 * eb, &err);
  show("erase_two_good_blocks", rc, err);
  rc = erase(fd, 0, eb / 2, &err);
  show("erase_half_block", rc, err);
  rc = erase(fd, pg, eb, &err);
  show("erase_unaligned_start", rc, err);
  rc = erase(fd, mi.size, eb, &err);
  show("erase_past_end", rc, err);
  rc = erase(fd, bad, eb, &err);
  show("erase_bad_block", rc, err);

  // A region that starts in good blocks and runs into the bad one: does the
  // kernel erase the good blocks before it stops?
  memset(page, 0x00, pg);
  write_at(fd, page, pg, bad - eb, &err);
  rc = erase(fd, bad - eb, 2 * eb, &err);
  show("erase_good_then_bad", rc, err);
  rc = read_at(fd, back, pg, bad - eb, &err);
  printf("probe erase_good_then_bad_first_byte=0x%02x\n", rc == (long)pg ? back[0] : 0);

  memset(page, 0xA5, pg);
  rc = write_at(fd, page, pg, 0, &err);
  show("write_page", rc, err);
  rc = write_at(fd, page, pg, pg / 2, &err);
  show("write_unaligned_start", rc, err);
  rc = write_at(fd, page, pg / 2, 4 * pg, &err);
  show("write_half_page", rc, err);
  rc = write_at(fd, page, pg, mi.size, &err);
  show("write_past_end", rc, err);
  rc = write_at(fd, page, pg, bad, &err);
  show("write_bad_block", rc, err);
  rc = read_at(fd, back, pg, bad, &err);
  show("read_bad_block", rc, err);
  if (rc == (long)pg) printf("probe read_bad_block_first_byte=0x%02x\n", back[0]);

  // A page programmed twice without an erase: the sim stores the AND of both
  // writes; a real chip also rewrites the ECC bytes in the spare area.
  memset(page, 0x5A, pg);
  rc = write_at(fd, page, pg, 0, &err);
  show("write_page_again", rc, err);
  rc = read_at(fd, back, pg, 0, &err);
  show("read_page_written_twice", rc, err);
  if (rc == (long)pg) printf("probe read_page_written_twice_first_byte=0x%02x\n", back[0]);

  rc = read_at(fd, back, pg / 2, 100, &err);
  show("read_unaligned_short", rc, err);
  rc = read_at(fd, back, pg, mi.size, &err);
  show("read_at_end", rc, err);

  // Leave the scratch blocks erased for whoever comes next.
  erase(fd, 0, 2 * eb, &err);
  free(page);
  free(back);
  dev_close(fd);
  return 0;
}
