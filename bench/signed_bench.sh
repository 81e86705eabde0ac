#!/usr/bin/env bash
# The cost of signing for one update: the same image (a boot loader, a
# 768 KiB kernel and a 40 MiB file system) installed unsigned on a camera
# without keys and signed on a camera that stores its key. Prints, side by
# side, the update's time, its reads of the image (system calls and bytes,
# counted with strace on the image's path) and its flash traffic from the
# sim's trace. Fails when the signed run reads the image more often than the
# unsigned one: the signature check and the writer's digests must ride on
# the reads the update makes anyway, and only the boot loader is read once
# more (into memory, checked, then written from there).
#
#   bench/signed_bench.sh [BUILD_DIR]     (default: build/host)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/host}
bin=$build/bin
for t in update upfw-simcam upfw-pack upfw-sim-standin; do
  [ -x "$bin/$t" ] || { echo "no $bin/$t: build it first" >&2; exit 1; }
done
command -v strace >/dev/null || { echo "strace missing (apt-get install strace)" >&2; exit 1; }

work=$(mktemp -d /tmp/upfw-signed-bench-XXXXXX)
trap '[ -n "${UPFW_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT

fs_bytes=$((40 * 1024 * 1024))
ker_bytes=$((768 * 1024))
bld_bytes=$((256 * 1024))
part_fs=$((48 * 1024 * 1024))
erase=$((128 * 1024))
# The boot-loader payload is for the 1 GiB camera (variant 5) and newer than
# the installed one, so the update writes it; no EEPROM: the gate takes the
# image on its versions alone.
camera_opts=(--size fs1:$part_fs --size fs2:$part_fs --eeprom none --uboot-version 45.7.5.1)

head -c $fs_bytes /dev/urandom >"$work/fs.bin"
head -c $ker_bytes /dev/urandom >"$work/ker.bin"
head -c $bld_bytes /dev/urandom >"$work/bld.bin"
"$bin/upfw-pack" -o "$work/unsigned.bin" --bld "$work/bld.bin" --bld-version 45.7.5.2 --ker "$work/ker.bin" \
  --fs "$work/fs.bin" --version 45.7.0.81 --date 2024/3/1 --ai-mask 0 >/dev/null
"$bin/upfw-pack" keygen "$work/bench" >/dev/null
cp "$work/unsigned.bin" "$work/signed.bin"
"$bin/upfw-pack" sign --key "$work/bench.key" "$work/signed.bin" >/dev/null

# camera NAME [KEY]: a fresh sim camera, storing KEY when given.
camera() {
  local key=()
  [ -n "${2:-}" ] && key=(--key "$2")
  "$bin/upfw-simcam" create "$work/$1" "${camera_opts[@]}" "${key[@]}" >/dev/null
  : >"$work/$1/sim/trace.log"
}

# update CAMERA IMAGE [PREFIX...]: runs the update; stops the bench when it fails.
update() {
  local cam=$1 image=$2
  shift 2
  sync
  UPFW_SIM_ROOT="$work/$cam" "$@" "$bin/update" -u "$image" >"$work/$cam.out" 2>&1 || {
    echo "update of $image on $cam failed with status $?:" >&2; tail -20 "$work/$cam.out" >&2; exit 1; }
}

declare -A fig
# measure KIND IMAGE [KEY]: time on one camera, image reads (strace) on another.
measure() {
  local kind=$1 image=$2 key=${3:-} t0 t1 trace
  camera "$kind-time" "$key"
  t0=$(date +%s.%N)
  update "$kind-time" "$image"
  t1=$(date +%s.%N)
  fig[$kind.seconds]=$(printf '%.3f' "$(echo "$t1 - $t0" | bc -l)")
  fig[$kind.size]=$(stat -c %s "$image")

  # Only the tool's own calls on the image's path; -X raw keeps the numbers.
  camera "$kind-reads" "$key"
  update "$kind-reads" "$image" strace -qq -X raw -o "$work/$kind.strace" -P "$image" \
    -e trace=read,pread64,preadv,openat -e signal=none
  read -r fig[$kind.opens] fig[$kind.calls] fig[$kind.bytes] < <(awk '
    /^openat\(/ && !/= -1/ { opens++ }
    /^(read|pread64|preadv)\(/ { calls++; n = $NF; if (n > 0) bytes += n }
    END { printf "%d %d %d\n", opens, calls, bytes }' "$work/$kind.strace")

  trace=$work/$kind-time/sim/trace.log
  fig[$kind.written]=$(grep -E '^write /dev/mtd[0-9]+ ' "$trace" | grep -vc failed || true)
  fig[$kind.readback]=$(grep -E '^read /dev/mtd(0|3|4|5|6) ' "$trace" | grep -vc failed || true)
  local erased=0 len
  while read -r _ _ _ len _; do erased=$((erased + len / erase)); done \
    < <(grep -E '^erase /dev/mtd[0-9]+ ' "$trace" | grep -v failed || true)
  fig[$kind.erased]=$erased
  fig[$kind.writebacks]=$(grep -c '^open /dev/mtd1 rw' "$trace" || true)
}

measure unsigned "$work/unsigned.bin"
measure signed "$work/signed.bin" "$work/bench.pub"

passes() { echo "${fig[$1.bytes]} / ${fig[unsigned.size]}" | bc -l; }
row() { printf '%-34s %14s %14s\n' "$1" "${fig[unsigned.$2]}" "${fig[signed.$2]}"; }
printf '%-34s %14s %14s\n' "" unsigned signed
row 'image size (bytes)' size
row 'update time (s)' seconds
row 'image opens' opens
row 'image read calls' calls
row 'image bytes read' bytes
printf '%-34s %14.2f %14.2f\n' 'image passes (bytes read / size)' "$(passes unsigned)" "$(passes signed)"
row 'flash pages written' written
row 'flash pages read back' readback
row 'erase blocks erased' erased
row 'environment write-backs' writebacks
ratio=$(echo "${fig[signed.seconds]} / ${fig[unsigned.seconds]}" | bc -l)
printf 'signed / unsigned time: %.2f\n' "$ratio"

# The signed run may read the boot loader once more (into memory) and the
# signature block; anything beyond that is a second pass over a payload.
bld_padded=$(( (bld_bytes + erase - 1) / erase * erase ))
allowed=$(( fig[unsigned.bytes] + bld_padded + 2048 + 4096 ))
extra=$(( fig[signed.bytes] - fig[unsigned.bytes] ))
if [ "${fig[signed.bytes]}" -le "$allowed" ]; then
  echo "image reads: signed reads $extra bytes more than unsigned (boot loader into memory: $bld_padded): OK"
else
  echo "image reads: signed reads $extra bytes more than unsigned, over the boot loader's $bld_padded: FAIL"
  exit 1
fi
