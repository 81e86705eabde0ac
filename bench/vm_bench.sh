#!/usr/bin/env bash
# Camera-realistic update benchmark on the real kernel: in one QEMU boot the
# kernel's NAND simulator gets the timing of a typical 2 KiB-page SLC NAND,
# banks of 8 MiB (kernel) and 40 MiB (file system), and an image whose kernel
# and file system fill 90% of them. Rounds alternate `update -u` with the same
# flash work done with plain tools (flash_erase, dd a page per call, dd back,
# crc32), first with the NAND timing and then without. The VM's userland is
# static busybox (shell and small programs) besides the platform programs the
# tool runs. Prints each round, the medians, the flash operations of each
# method, the flash time their delays alone account for (the physical limit)
# and where the update's time over that limit goes.
#
#   bench/vm_bench.sh
#
# Environment (all optional): UPFW_VM_HOST_BUILD, UPFW_VM_BUILD, UPFW_VM_CACHE
# as for tests/vm/run.sh; UPFW_BENCH_WORK (build/vm-bench), UPFW_BENCH_ROUNDS
# (6), UPFW_VM_TIMEOUT (seconds, 2400).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(realpath -m "${UPFW_BENCH_WORK:-$ROOT/build/vm-bench}")
ROUNDS=${UPFW_BENCH_ROUNDS:-6}
TIMEOUT=${UPFW_VM_TIMEOUT:-2400}
# shellcheck source=tests/vm/lib.sh
. "$ROOT/tests/vm/lib.sh"

# ---------------------------------------------------------------- chip and layout
# The scenarios' chip (tests/vm/lib.sh) with banks of 64 blocks (8 MiB) and
# 320 blocks (40 MiB).
BLOCKS=(4 4 4 64 64 320 320 2 2 2 32)
KER_INDEX=4 # ker2 and fs2: /proc/cmdline names bank 1
FS_INDEX=6
# NAND timing of a typical 2 KiB-page SLC part (datasheet typical values):
# tPROG 250 us a page, tBERS 2 ms a block, tR 25 us from the array to the
# page register, and 25 ns a byte over the bus (tRC/tWC) in both directions.
# nandsim busy-waits these when do_delays is on. Its byte cycles are one
# busy-wait per byte, which under software emulation costs far more than
# 25 ns (a plain round took 46 s with them, 16 to 22 s without): the 2048
# bytes of a page (51.2 us) are added to the page's program and read delays
# instead, which gives the chip the same nominal time per page.
PROG_US=250
ERASE_MS=2
ACCESS_US=25
CYCLE_NS=25
BUS_US=$((PAGE_SIZE * CYCLE_NS / 1000))
TIMED="do_delays=1 programm_delay=$((PROG_US + BUS_US)) erase_delay=$ERASE_MS access_delay=$((ACCESS_US + BUS_US))"
TIMED="$TIMED output_cycle=0 input_cycle=0"
UNTIMED="do_delays=0 programm_delay=0 erase_delay=0 access_delay=0 output_cycle=0 input_cycle=0"
# Payloads of 90% of their banks, whole pages (the plain dd writes whole pages).
KER_PAGES=$((BLOCKS[KER_INDEX] * ERASE_SIZE / PAGE_SIZE * 9 / 10))
FS_PAGES=$((BLOCKS[FS_INDEX] * ERASE_SIZE / PAGE_SIZE * 9 / 10))

# ---------------------------------------------------------------- tools
vm_tools

# ---------------------------------------------------------------- camera data
step "camera data"
rm -rf "$WORK"
mkdir -p "$WORK/data" "$WORK/vm"
size_args=()
for i in "${!NAMES[@]}"; do size_args+=(--size "${NAMES[$i]}:$((BLOCKS[i] * ERASE_SIZE))"); done
# A camera with a 512 MiB boot loader: an image without a boot loader passes
# its compatibility gate.
"$SIMCAM" create "$WORK/cam" --page $PAGE_SIZE/128 --chipinfo $CHIPINFO --eeprom none --no-dev-mem \
  --uboot-version 0x2d070301 "${size_args[@]}" >/dev/null
# The boot loader, both environments and the small partitions; the banks and
# the AI partition start erased.
for i in 0 1 2 7 8 9; do cp "$WORK/cam/dev/mtd$i" "$WORK/data/mtd$i.bin"; done
head -c $((KER_PAGES * PAGE_SIZE)) /dev/urandom >"$WORK/data/ker.bin"
head -c $((FS_PAGES * PAGE_SIZE)) /dev/urandom >"$WORK/data/fs.bin"
# AI type 0 on the camera and bit 0 in the image's AI mask: the AI partition
# is not selected.
"$PACK" -o "$WORK/data/update.img" --ker "$WORK/data/ker.bin" --fs "$WORK/data/fs.bin" \
  --version 45.7.0.81 --date 2024/03/01 --ai-mask 1 >/dev/null
echo "kernel $KER_PAGES pages, file system $FS_PAGES pages, image $(stat -c %s "$WORK/data/update.img") bytes"

# ---------------------------------------------------------------- initramfs
step "initramfs"
IR=$WORK/initramfs
vm_initramfs_base "$IR" "$VM_BUILD/bin/update" "$ROOT/bench/vm/bench.sh" flash_erase ubidetach
# The camera's shell is busybox's: the tool names flash_erase by its full
# path, and this busybox has no ubidetach applet, so the real programs run.
vm_modules "$IR" virtio_pci virtio_blk mtd nand ubi nandsim
cp "$WORK"/data/* "$IR/vm/data/"
{
  echo "NAND_ID=$NAND_ID"
  echo "NAND_PARTS=$(IFS=,; echo "${BLOCKS[*]}")"
  echo "PAGE_SIZE=$PAGE_SIZE"
  echo "KER_DEV=/dev/mtd$KER_INDEX FS_DEV=/dev/mtd$FS_INDEX KER_PAGES=$KER_PAGES FS_PAGES=$FS_PAGES"
  echo "ROUNDS=$ROUNDS DATA_PARTS=\"0 1 2 7 8 9\" ENV_PARTS=\"1 2\""
  echo "PHASES=\"timed untimed\""
  echo "timed_NANDSIM=\"$TIMED\""
  echo "untimed_NANDSIM=\"$UNTIMED\""
} >"$IR/vm/config.sh"
vm_pack_initramfs "$IR" "$WORK/initramfs.gz"
echo "initramfs: $(stat -c %s "$WORK/initramfs.gz") bytes"

# ---------------------------------------------------------------- boot
step "VM run ($ROUNDS rounds of each method, with and without NAND timing)"
vm_boot "$WORK/initramfs.gz" "$WORK/results.img" "$WORK/console.log" "$TIMEOUT" "ubi.mtd=fs1"
grep -a '^vm: ' "$WORK/console.log" | tr -d '\r' || true
echo "VM run: ${VM_SECONDS} s (qemu status $VM_QEMU_RC)"
[ "$VM_QEMU_RC" -eq 0 ] || die "qemu ended with status $VM_QEMU_RC (see $WORK/console.log)"
tar -xf "$WORK/results.img" -C "$WORK/vm" 2>/dev/null || die "no results came back from the VM (see $WORK/console.log)"
[ -f "$WORK/vm/bench.txt" ] || die "the benchmark left no figures (see $WORK/console.log)"

# ---------------------------------------------------------------- figures
step "figures"
awk -v prog_us=$PROG_US -v erase_ms=$ERASE_MS -v access_us=$ACCESS_US -v cycle_ns=$CYCLE_NS \
  -v page=$PAGE_SIZE -v bank_blocks=$((BLOCKS[KER_INDEX] + BLOCKS[FS_INDEX])) -f "$ROOT/bench/vm/figures.awk" "$WORK/vm/bench.txt"
failures=$(cat "$WORK/vm/vm_failures" 2>/dev/null || echo "?")
echo
echo "work files in $WORK (vm/bench.txt: raw figures; vm/shell-*.log: the update's shell commands)"
[ "$failures" = 0 ] || die "$failures round(s) failed in the VM (see $WORK/console.log)"
