#!/usr/bin/env bash
# Times whole updates on a sim camera for two file-system payload sizes and
# sets them against the same bytes moved without the sim, so that the fixed
# cost of an update and its cost per MiB of payload are printed apart.
#
#   bench/update_bench.sh [BUILD_DIR] [RUNS]     (defaults: build/host, 3)
#
# The cameras and images go to a new folder in $TMPDIR (default /tmp). The
# syncs flush the whole file system that holds it: on a machine shared with
# other work, TMPDIR=/dev/shm (tmpfs) keeps their flushes out of the times.
#
# For each size and run, three timings, each in seconds of the clock and in
# CPU seconds of the command and the programs it starts:
#   update  `update -u` on a fresh sim camera;
#   plain   the same call pattern on plain files (upfw-bench-sim replay: the
#           image read 1 KiB a call with its CRC-32, then every erase, page
#           write and page read of that update's trace as plain
#           pwrite/pread on a fresh camera's device files), then syncfs;
#   cp+cat  the payload files copied, the copies read back, then syncfs.
# Per MiB = (time of the large payload - time of the small) / MiB between
# them; fixed = time of the small payload - its MiB x per MiB. Printed:
# min / median / max over the runs of each figure and of the ratios of the
# update's cost per MiB to the other two (goal: update / plain <= 1.2), the
# tool's own peak RSS (its process alone, not the programs it starts), and
# the large update's flash traffic against the least it needs.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/host}
runs=${2:-3}
bin=$build/bin
tool=$bin/update
[ -x "$tool" ] || { echo "no $tool: build the update tool first" >&2; exit 1; }
for t in upfw-simcam upfw-pack upfw-sim-standin upfw-bench-sim; do
  [ -x "$bin/$t" ] || { echo "no $bin/$t: build it first (host preset)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/upfw-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

sizes=(8 40)            # file-system payload, MiB
ker_bytes=$((768 * 1024))
page=2048
erase=$((128 * 1024))
part_fs=$((48 * 1024 * 1024))
part_ker=$((1024 * 1024))
# A 512 MiB boot loader and a product code whose AI type matches the mask:
# the compatibility gate lets the image through without extra payloads.
camera_opts=(--size fs1:$part_fs --size fs2:$part_fs --uboot-version 0x2d070301
             --eeprom TSV6A2B0C1D2E3F4G5H40J8K9L000MXY)

head -c $ker_bytes /dev/urandom >"$work/ker.bin"
for s in "${sizes[@]}"; do
  head -c $((s << 20)) /dev/urandom >"$work/fs$s.bin"
  "$bin/upfw-pack" -o "$work/update$s.bin" --ker "$work/ker.bin" --fs "$work/fs$s.bin" \
    --version 45.7.0.81 --date 2024/3/1 --ai-mask 0x10 >/dev/null
done

fresh_camera() {
  rm -rf "$1"
  "$bin/upfw-simcam" create "$1" "${camera_opts[@]}" >/dev/null
  : >"$1/sim/trace.log"
}

# Each timing is taken with bash's `time`: seconds of the clock, and CPU
# seconds (user + system) of the command and every program it starts. On a
# shared machine the clock swings with the other work; the CPU seconds do
# not, so both are printed.
TIMEFORMAT='%3R %3U %3S'
timed() {  # FILE COMMAND...: appends "clock cpu" to FILE
  local out=$1 t
  shift
  t=$( { time "$@" >/dev/null 2>"$work/cmd.err"; } 2>&1 ) || {
    echo "failed: $*" >&2; tail -20 "$work/cmd.err" >&2; exit 1; }
  echo "$t" | awk '{printf "%s %.3f\n", $1, $2 + $3}' >>"$out"
}
run_update() {
  UPFW_SIM_ROOT="$work/cam" UPFW_SIM_PEAK_RSS="$work/rss$1" "$tool" -u "$work/update$1.bin"
}
run_plain() {
  "$bin/upfw-bench-sim" replay "$work/trace$1.log" "$work/plain" "$work/update$1.bin" && sync -f "$work"
}
run_cpcat() {
  cp "$work/ker.bin" "$work/copy-ker.bin" && cp "$work/fs$1.bin" "$work/copy-fs.bin" &&
    cat "$work/copy-ker.bin" "$work/copy-fs.bin" >/dev/null && sync -f "$work"
}

# One line per run and size: run size, then clock and CPU seconds of
# update, plain and cp+cat.
: >"$work/times"
for ((r = 1; r <= runs; r++)); do
  for s in "${sizes[@]}"; do
    : >"$work/t"
    fresh_camera "$work/cam"
    sync -f "$work"
    timed "$work/t" run_update "$s"
    cp "$work/cam/sim/trace.log" "$work/trace$s.log"

    fresh_camera "$work/plain"
    sync -f "$work"
    timed "$work/t" run_plain "$s"

    rm -f "$work"/copy-*.bin
    sync -f "$work"
    timed "$work/t" run_cpcat "$s"
    echo "$r $s $(tr '\n' ' ' <"$work/t")" >>"$work/times"
  done
done

small=${sizes[0]}
large=${sizes[1]}
ker_mib=$(echo "$ker_bytes / 1048576" | bc -l)
printf 'payloads: %d MiB and %d MiB file system, each with a %d KiB kernel; %d runs\n' \
  "$small" "$large" $((ker_bytes >> 10)) "$runs"
printf '%-4s %-6s %17s %17s %17s\n' run MiB "update" "plain" "cp+cat"
printf '%-4s %-6s %8s %8s %8s %8s %8s %8s\n' '' '' clock cpu clock cpu clock cpu
awk '{printf "%-4s %-6s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f\n", $1, $2, $3, $4, $5, $6, $7, $8}' "$work/times"

# Per run, of the clock (columns 3, 5, 7) and of the CPU seconds (4, 6, 8):
# fixed and per-MiB cost of each, and the ratios; then min / median / max
# of each column.
derive() {  # UPDATE PLAIN CPCAT: the columns of one kind of time
  awk -v small="$small" -v large="$large" -v ker="$ker_mib" -v cu="$1" -v cp="$2" -v cc="$3" '
    $2 == small { u1[$1] = $cu; p1[$1] = $cp; c1[$1] = $cc }
    $2 == large { u2[$1] = $cu; p2[$1] = $cp; c2[$1] = $cc }
    END {
      d = large - small
      for (r in u1) {
        pu = (u2[r] - u1[r]) / d; pp = (p2[r] - p1[r]) / d; pc = (c2[r] - c1[r]) / d
        printf "%.6f %.6f %.6f %.6f %.6f %.6f %.4f %.4f\n", pu * 1000, pp * 1000, pc * 1000,
          (u1[r] - (small + ker) * pu) * 1000, (p1[r] - (small + ker) * pp) * 1000,
          (c1[r] - (small + ker) * pc) * 1000, (pp > 0 ? pu / pp : 0), (pc > 0 ? pu / pc : 0)
      }
    }' "$work/times" >"$work/derived"
}
stat_line() {  # label column
  sort -g -k"$2","$2" "$work/derived" | awk -v c="$2" -v label="$1" '
    { v[NR] = $c } END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-34s %9.3f %9.3f %9.3f\n", label, v[1], m, v[NR] }'
}
for kind in clock cpu; do
  if [ $kind = clock ]; then derive 3 5 7; else derive 4 6 8; fi
  printf '\n%-34s %9s %9s %9s\n' "$kind time" min median max
  stat_line 'update per MiB (ms)' 1
  stat_line 'plain call pattern per MiB (ms)' 2
  stat_line 'cp + cat per MiB (ms)' 3
  stat_line 'update fixed (ms)' 4
  stat_line 'plain call pattern fixed (ms)' 5
  stat_line 'cp + cat fixed (ms)' 6
  stat_line 'per MiB: update / plain (<= 1.2)' 7
  stat_line 'per MiB: update / cp + cat' 8
done
echo
rss() { cat "$work/rss$1" 2>/dev/null || echo "?"; }  # "?": a tool without the switch
printf 'peak RSS of the tool alone:         %s KiB (%d MiB payload), %s KiB (%d MiB payload)\n' \
  "$(rss "$small")" "$small" "$(rss "$large")" "$large"

# Flash traffic of the large update, from its trace.
trace=$work/trace$large.log
fs_bytes=$((large << 20))
pages_written=$(grep -E '^write /dev/mtd(4|6) ' "$trace" | grep -vc failed || true)
pages_read=$(grep -E '^read /dev/mtd(4|6) ' "$trace" | grep -vc failed || true)
erased=0
while read -r _ _ _ len _; do erased=$((erased + len / erase)); done < <(grep -E '^erase /dev/mtd(4|6) ' "$trace" | grep -v failed || true)
# Write-backs from the first partition write on are the update's own; any
# before it belong to the compatibility gate.
first=$(grep -n -m1 'flash_erase' "$trace" | cut -d: -f1)
writebacks=$(tail -n +"${first:-1}" "$trace" | grep -c '^open /dev/mtd1 rw' || true)
gate_writebacks=$(head -n "${first:-1}" "$trace" | grep -c '^open /dev/mtd1 rw' || true)
other_writes=$(grep -E '^(write|erase) /dev/mtd' "$trace" | grep -vcE '^(write|erase) /dev/mtd(1|2|4|6) ' || true)
min_pages=$(( (ker_bytes + page - 1) / page + (fs_bytes + page - 1) / page ))
min_erased=$(( part_ker / erase + part_fs / erase ))
printf 'payload pages written:              %d (minimum %d)\n' "$pages_written" "$min_pages"
printf 'payload pages read back:            %d (minimum %d)\n' "$pages_read" "$min_pages"
printf 'erase blocks erased:                %d (minimum %d)\n' "$erased" "$min_erased"
printf 'environment write-backs:            %d (minimum 3); %d more by the compatibility gate\n' \
  "$writebacks" "$gate_writebacks"
printf 'writes/erases on other partitions:  %d (minimum 0)\n' "$other_writes"
