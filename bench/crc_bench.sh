#!/usr/bin/env bash
# Our CRC-32 against zlib's on both machines, in one go: builds
# upfw-bench-crc for this machine (host preset) and for the camera (camera
# preset, linked against zlib for armhf), runs the camera's under
# qemu-arm-static as a Cortex-A7, RUNS times each, and prints every run's
# table and then min / median / max of the ratio (ours / zlib) per call
# size and machine. On a PC with PCLMULQDQ our CRC runs on carry-less
# multiplication there; its table path, the camera's, is then measured on
# this machine too ("host tables").
#
#   bench/crc_bench.sh [RUNS]          (default 3)
#
# Goals: ratio >= 2.0 on the emulated Cortex-A7 for 2 KiB calls and larger,
# >= 1.0 on this machine. Needs scripts/install-deps.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }

for preset in host camera; do
  log=$(cmake --preset "$preset" 2>&1) || { echo "$log" >&2; exit 1; }
  log=$(cmake --build --preset "$preset" -j2 --target upfw-bench-crc 2>&1) || { echo "$log" >&2; exit 1; }
done

out=$(mktemp -d /tmp/upfw-crc-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT

# run MACHINE COMMAND...: RUNS runs, each table shown and kept.
run() {
  local machine=$1 i
  shift
  for ((i = 1; i <= runs; i++)); do
    echo "== $machine, run $i: $*"
    "$@" | tee "$out/$machine.$i"
  done
}
# Host: more bytes per round, its runs are short.
run host build/host/bin/upfw-bench-crc 5 256
run cortex-a7 qemu-arm-static -cpu cortex-a7 -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib build/camera/bin/upfw-bench-crc 5 32

echo
echo "ratio ours / zlib over $runs runs: min median max"
# summary LABEL MACHINE FIELD: the ratios in column FIELD of MACHINE's tables.
summary() {
  local label=$1 machine=$2 field=$3 size
  for size in "1 KiB" "2 KiB" "1 MiB"; do
    cat "$out/$machine".* | awk -v s="$size" -v f="$field" '$1 " " $2 == s && NF >= f { print $f }' | sort -g |
      awk -v m="$label" -v s="$size" '{ r[NR] = $1 }
        END { if (NR) printf "%-12s %-6s %6.2f %6.2f %6.2f\n", m, s, r[1], r[int((NR + 1) / 2)], r[NR] }'
  done
}
summary host host 5
summary "host tables" host 6
summary cortex-a7 cortex-a7 5
