#!/usr/bin/env bash
# The main job on a simulated camera, from a fresh machine:
# build, create a sim camera running bank 1, pack a sample update image,
# install it with `update -a -u`, and show the boot loader starting bank 2.
set -euo pipefail
cd "$(dirname "$0")/.."
UPFW_VM_TESTS=0 bash scripts/install-deps.sh

echo "=== building (host preset) ==="
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target update upfw-pack upfw-simcam upfw-sim-standin
bin=$PWD/build/host/bin

work=${1:-$(mktemp -d /tmp/upfw-demo.XXXXXX)}
cam=$work/camera
mkdir -p "$work"
rm -rf "$cam"

echo
echo "=== a sim camera running bank 1 (in $cam) ==="
"$bin/upfw-simcam" create "$cam"
"$bin/upfw-simcam" boot "$cam" || true

echo
echo "=== packing a sample image: boot loader, kernel, root file system, update command ==="
head -c 200000 /dev/urandom > "$work/u-boot.bin"
head -c 300000 /dev/urandom > "$work/kernel.bin"
head -c 700000 /dev/urandom > "$work/rootfs.ubi"
printf '#!/bin/sh\necho "update command of the sample image"\n' > "$work/update.sh"
"$bin/upfw-pack" -o "$work/sample.bin" --version 45.7.0.81 --date 2025/06/01 --ai-mask 0x10 \
  --bld-version 45.7.5.2 --cmd "$work/update.sh" --bld "$work/u-boot.bin" --ker "$work/kernel.bin" --fs "$work/rootfs.ubi" --list

echo
echo "=== update -a -u sample.bin (on the sim camera) ==="
status=0
UPFW_SIM_ROOT=$cam "$bin/update" -a -u "$work/sample.bin" || status=$?
echo "update exit status: $status"
echo "--- progress log /mnt/nand/upfw_prog.log ---"
cat "$cam/mnt/nand/upfw_prog.log" || true

echo
echo "=== what the boot loader will do at the next boot ==="
"$bin/upfw-simcam" env "$cam" | grep -E '^(copy|flags|bootargs|bootcmd|ker|fs)' || true
"$bin/upfw-simcam" boot "$cam" --image "$work/sample.bin"
exit "$status"
