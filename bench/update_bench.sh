#!/usr/bin/env bash
# Times one update of a 40 MiB file system on a sim camera against plain
# file copying of the same bytes, measures the update's peak memory, and
# counts its flash traffic against the least the update needs.
#
#   bench/update_bench.sh [BUILD_DIR]     (default: build/host)
#
# Figures printed: update seconds, copy seconds and their ratio (goal
# <= 1.5), the share of the update's shell commands and of its 1 KiB
# verification reads, peak RSS of the update (goal <= 4 MiB), pages
# written and read, blocks erased and environment write-backs next to
# their minimum.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/host}
bin=$build/bin
tool=$bin/update
[ -x "$tool" ] || { echo "no $tool: build the update tool first" >&2; exit 1; }
for t in upfw-simcam upfw-pack upfw-sim-standin; do
  [ -x "$bin/$t" ] || { echo "no $bin/$t: build it first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d /tmp/upfw-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

fs_bytes=$((40 * 1024 * 1024))
ker_bytes=$((768 * 1024))
page=2048
erase=$((128 * 1024))
part_fs=$((48 * 1024 * 1024))
part_ker=$((1024 * 1024))
# A 512 MiB boot loader and a product code whose AI type matches the mask:
# the compatibility gate lets the image through without extra payloads.
camera_opts=(--size fs1:$part_fs --size fs2:$part_fs --uboot-version 0x2d070301
             --eeprom TSV6A2B0C1D2E3F4G5H40J8K9L000MXY)

head -c $fs_bytes /dev/urandom >"$work/fs.bin"
head -c $ker_bytes /dev/urandom >"$work/ker.bin"
"$bin/upfw-pack" -o "$work/update.bin" --ker "$work/ker.bin" --fs "$work/fs.bin" \
  --version 45.7.0.81 --date 2024/3/1 --ai-mask 0x10 >/dev/null

now() { date +%s.%N; }

# (a) the update, on a fresh camera.
"$bin/upfw-simcam" create "$work/cam" "${camera_opts[@]}" >/dev/null
: >"$work/cam/sim/trace.log"
sync
t0=$(now)
UPFW_SIM_ROOT="$work/cam" "$tool" -u "$work/update.bin" >"$work/update.out" 2>&1 || {
  echo "update failed with status $?:" >&2; tail -20 "$work/update.out" >&2; exit 1; }
t1=$(now)
update_s=$(echo "$t1 - $t0" | bc -l)

# (b) the same payload bytes copied into a file and read back.
sync
t0=$(now)
cp "$work/ker.bin" "$work/copy-ker.bin"
cp "$work/fs.bin" "$work/copy-fs.bin"
cat "$work/copy-ker.bin" "$work/copy-fs.bin" >/dev/null
sync
t1=$(now)
copy_s=$(echo "$t1 - $t0" | bc -l)

# For context: the same bytes moved one 2048-byte page per system call, as
# the update moves them (without the simulated flash behind the calls).
sync
t0=$(now)
dd if="$work/fs.bin" of="$work/dd-fs.bin" bs=$page status=none
dd if="$work/dd-fs.bin" of=/dev/null bs=$page status=none
sync
t1=$(now)
dd_s=$(echo "$t1 - $t0" | bc -l)

# (d) flash traffic of the update, from the trace.
trace=$work/cam/sim/trace.log
count() { grep -c "$1" "$trace" || true; }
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
min_writebacks=3   # the kernel's record, the file system's record, the bank switch

# Where the update's time goes. The shell commands it ran (the traced
# "shell" lines) are run once more, alone and in order, on a fresh camera
# as the tool runs them (/bin/sh -c with the camera's PATH): the cost of
# starting the camera's programs and of what they do. The image
# verification reads the image 1 KiB a call: the same reads alone.
"$bin/upfw-simcam" create "$work/cam4" "${camera_opts[@]}" >/dev/null
mapfile -t commands < <(sed -n "s#^shell ##; s#$work/cam/#$work/cam4/#g; T; p" "$trace")
sync
t0=$(now)
for c in "${commands[@]}"; do
  PATH="$work/cam4/bin:$work/cam4/usr/sbin" UPFW_SIM_ROOT="$work/cam4" /bin/sh -c "$c" >/dev/null 2>&1 || true
done
t1=$(now)
shell_s=$(echo "$t1 - $t0" | bc -l)
t0=$(now)
dd if="$work/update.bin" of=/dev/null bs=1024 status=none
t1=$(now)
verify_s=$(echo "$t1 - $t0" | bc -l)

# (c) peak memory of the update, on another fresh camera.
"$bin/upfw-simcam" create "$work/cam2" "${camera_opts[@]}" >/dev/null
UPFW_SIM_ROOT="$work/cam2" /usr/bin/time -v "$tool" -u "$work/update.bin" >/dev/null 2>"$work/time.out" || {
  echo "second update failed" >&2; tail -20 "$work/time.out" >&2; exit 1; }
rss_kib=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.out")

# The figure above also counts the sim's own buffers and the program's
# mapped code. The tool's own memory is its anonymous memory: sampled
# while a third update runs.
"$bin/upfw-simcam" create "$work/cam3" "${camera_opts[@]}" >/dev/null
UPFW_SIM_ROOT="$work/cam3" "$tool" -u "$work/update.bin" >/dev/null 2>&1 &
pid=$!
anon_kib=0
while kill -0 $pid 2>/dev/null; do
  a=$(awk '/^RssAnon:/ {print $2}' /proc/$pid/status 2>/dev/null || true)
  if [ -n "$a" ] && [ "$a" -gt "$anon_kib" ]; then anon_kib=$a; fi
  sleep 0.005
done
wait $pid || { echo "third update failed" >&2; exit 1; }

printf 'update of %d MiB fs + %d KiB kernel: %.3f s\n' $((fs_bytes >> 20)) $((ker_bytes >> 10)) "$update_s"
printf 'copy + read back of the same bytes:  %.3f s\n' "$copy_s"
printf 'ratio update / copy:                 %.2f (goal <= 1.5)\n' "$(echo "$update_s / $copy_s" | bc -l)"
printf 'same bytes, one page per call (dd):  %.3f s (update / dd %.2f)\n' "$dd_s" "$(echo "$update_s / $dd_s" | bc -l)"
printf '  of which shell commands (%d, rerun alone): %.3f s\n' "${#commands[@]}" "$shell_s"
printf '  image read 1 KiB a call (verification):  %.3f s\n' "$verify_s"
printf 'peak RSS of the update:              %d KiB = %.2f MiB (goal <= 4 MiB; includes the sim'"'"'s buffers)\n' \
  "$rss_kib" "$(echo "$rss_kib / 1024" | bc -l)"
printf 'peak anonymous memory (sampled):     %d KiB = %.2f MiB\n' "$anon_kib" "$(echo "$anon_kib / 1024" | bc -l)"
printf 'payload pages written:               %d (minimum %d)\n' "$pages_written" "$min_pages"
printf 'payload pages read back:             %d (minimum %d)\n' "$pages_read" "$min_pages"
printf 'erase blocks erased:                 %d (minimum %d)\n' "$erased" "$min_erased"
printf 'environment write-backs:             %d (minimum %d); %d more by the compatibility gate\n' \
  "$writebacks" "$min_writebacks" "$gate_writebacks"
printf 'writes/erases on other partitions:   %d (minimum 0)\n' "$other_writes"
