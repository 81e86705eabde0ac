#!/usr/bin/env bash
# The main job on a simulated camera, from a fresh machine:
# build, create a sim camera running bank 1 with a boot-counting boot
# loader, pack a sample update image, install it with `update -a -u`, show
# the boot loader starting bank 2, then a bank 2 that fails to start and
# the boot loader's automatic return to bank 1. Last, the same image
# installed on a second camera straight from a local web server (lighttpd).
set -euo pipefail
cd "$(dirname "$0")/.."
UPFW_VM_TESTS=0 bash scripts/install-deps.sh

echo "=== building (host preset) ==="
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target update upfw-fetch upfw-pack upfw-simcam upfw-sim-standin upfw-test-serve
bin=$PWD/build/host/bin

work=${1:-$(mktemp -d /tmp/upfw-demo.XXXXXX)}
cam=$work/camera
mkdir -p "$work"
rm -rf "$cam"

echo
echo "=== a sim camera running bank 1, boot loader with boot counting (in $cam) ==="
"$bin/upfw-simcam" create "$cam" --bootlimit 3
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

# A second camera in the same state, for the failed boot below.
rm -rf "$work/trial"
cp -a "$cam" "$work/trial"

echo
echo "=== what the boot loader will do at the next boot ==="
"$bin/upfw-simcam" env "$cam" | grep -E '^(copy|flags|bootargs|bootcmd|altbootcmd|upgrade_available|bootcount|ker|fs)' || true
"$bin/upfw-simcam" boot "$cam" --image "$work/sample.bin"

echo
echo "=== bank 2 fails to start: power on until a bank comes up (the start-up runs update --mark-good) ==="
echo 2 > "$work/trial/sim/failing_banks"
"$bin/upfw-simcam" power-on "$work/trial" --image "$work/sample.bin" 2>&1 |
  grep -E '^(power-on|boot: |bank 2 is marked|Boot counting)' || true
UPFW_SIM_ROOT=$work/trial "$bin/update" --show | grep '^Boot counting' || true

echo
echo "=== the same image from a web server: update -u http://127.0.0.1:PORT/sample.bin ==="
# lighttpd serves the work folder on a free port of the loopback until the
# end of this step.
"$bin/upfw-test-serve" "$work" >"$work/ports" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q '^http ' "$work/ports" 2>/dev/null && break; sleep 0.05; done
url="http://127.0.0.1:$(awk '/^http /{print $2}' "$work/ports")/sample.bin"
rm -rf "$work/streamed"
"$bin/upfw-simcam" create "$work/streamed" >/dev/null
stream_status=0
UPFW_SIM_ROOT=$work/streamed "$bin/update" -u "$url" || stream_status=$?
echo "update -u $url exit status: $stream_status"
kill $server 2>/dev/null || true
wait $server 2>/dev/null || true
"$bin/upfw-simcam" boot "$work/streamed" --image "$work/sample.bin"
[ "$status" -ne 0 ] || status=$stream_status
exit "$status"
