#!/usr/bin/env bash
# Bytes of progress output per MiB of image, before and after the bound on
# its rate, on the terminal and on --progress-fd.
#
#   bench/progress_bench.sh [BUILD_DIR] [FS_MIB]     (defaults: build/host, 8)
#
# An image with a 768 KiB kernel and an FS_MIB file system is installed on a
# fresh sim camera with standard error on a pseudo-terminal (script) and
# --progress-fd 3 on a file: the "after, measured" row. The terminal's bytes
# are those of the run on the terminal less those of the same update with
# standard error on a file (the messages that are not progress). With
# UPFW_BASELINE_TOOL=PATH (an `update` built before the bound, e.g. from an
# older commit) the same is measured for it: the "before, measured" row.
#
# The sim writes far faster than the camera's flash, and the bound is one of
# time, so upfw-bench-progress then drives the tool's progress code through
# the same phases (taken from that run's --progress-fd lines) on a clock
# advanced by the time each page takes at a flash speed, with the rule
# before the bound (a line per percent, the same whatever the speed) and
# with the bound. Rows at 1, 4 and 16 MiB/s: the camera's SLC NAND programs a
# 2 KiB page in about 0.3 ms (6.5 MiB/s) and reads it in under 0.1 ms. The
# terminal's "before" differs from a measured one by a few bytes a line, as
# the rate and time left on the line have other digits.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/host}
fs_mib=${2:-8}
bin=$build/bin
for t in update upfw-simcam upfw-pack upfw-bench-progress; do
  [ -x "$bin/$t" ] || { echo "no $bin/$t: build it first (host preset)" >&2; exit 1; }
done
command -v script >/dev/null || { echo "no script(1) for the pseudo-terminal" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/upfw-progress-XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c $((768 * 1024)) /dev/urandom >"$work/ker.bin"
head -c $((fs_mib << 20)) /dev/urandom >"$work/fs.bin"
"$bin/upfw-pack" -o "$work/update.bin" --ker "$work/ker.bin" --fs "$work/fs.bin" \
  --version 45.7.0.81 --date 2024/3/1 --ai-mask 0x10 >/dev/null
camera_opts=(--size fs1:$((48 << 20)) --size fs2:$((48 << 20)) --uboot-version 0x2d070301
             --eeprom TSV6A2B0C1D2E3F4G5H40J8K9L000MXY)
fresh_camera() {
  rm -rf "$work/cam"
  "$bin/upfw-simcam" create "$work/cam" "${camera_opts[@]}" >/dev/null
}
bytes() { wc -c <"$1" | tr -d ' '; }

# measure TOOL: sets tty_bytes and fd_bytes of one update by TOOL on a fresh
# camera, and ms to the time it took.
measure() {
  # Standard error on a file: the messages an update prints without progress.
  fresh_camera
  UPFW_SIM_ROOT="$work/cam" "$1" -u "$work/update.bin" >/dev/null 2>"$work/plain.err"
  # On a pseudo-terminal (no line-end translation, so that the bytes compare).
  fresh_camera
  local start
  start=$(date +%s%N)
  script -qfec "stty -onlcr; UPFW_SIM_ROOT='$work/cam' '$1' -u '$work/update.bin' \
    --progress-fd 3 3>'$work/fd.txt' >/dev/null" "$work/tty.txt" >/dev/null
  ms=$((($(date +%s%N) - start) / 1000000))
  tty_bytes=$(($(bytes "$work/tty.txt") - $(bytes "$work/plain.err")))
  fd_bytes=$(bytes "$work/fd.txt")
}

image=$(bytes "$work/update.bin")
mib=$(echo "$image / 1048576" | bc -l)
per_mib() { printf '%-34s %14.0f %14.0f\n' "$1" "$(echo "$2 / $mib" | bc -l)" "$(echo "$3 / $mib" | bc -l)"; }
if [ -n "${UPFW_BASELINE_TOOL:-}" ]; then
  measure "$UPFW_BASELINE_TOOL"
  base_row=("before, measured on the sim" "$tty_bytes" "$fd_bytes")
fi
measure "$bin/update"
printf 'image: %.2f MiB (%d KiB kernel, %d MiB file system); the sim run took %d ms\n' \
  "$mib" 768 "$fs_mib" "$ms"
printf '%-34s %14s %14s\n' 'progress bytes per MiB of image' terminal progress-fd
[ -z "${base_row+x}" ] || per_mib "${base_row[@]}"
per_mib 'after, measured on the sim' "$tty_bytes" "$fd_bytes"
"$bin/upfw-bench-progress" 1 4 16 <"$work/fd.txt" >"$work/model.txt"
read -r _ before_tty before_fd _ _ <"$work/model.txt"
per_mib 'before, modelled (line per percent)' "$before_tty" "$before_fd"
while read -r speed _ _ after_tty after_fd; do
  per_mib "after, flash at $speed MiB/s" "$after_tty" "$after_fd"
done <"$work/model.txt"
