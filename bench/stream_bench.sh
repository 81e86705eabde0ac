#!/usr/bin/env bash
# A bank-filling image installed on the sim camera two ways, side by side:
#   stream    update -u http://127.0.0.1:PORT/fw.bin
#   download  curl -o /dev/shm/FILE URL && update -u /dev/shm/FILE
# from a local lighttpd (upfw-test-serve). Printed for each: peak memory
# (the tool's own peak RSS, that of its download program, and what sits in
# tmpfs), the time of the clock, and the ratio stream / download; then the
# bytes the stream fetched with ten connections cut at random offsets,
# against the image's size. Only figures: nothing here fails on a time.
#
#   bench/stream_bench.sh [BUILD_DIR] [RUNS]     (defaults: build/host, 3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/host}
runs=${2:-3}
bin=$build/bin
for t in update upfw-fetch upfw-simcam upfw-pack upfw-sim-standin upfw-test-serve; do
  [ -x "$bin/$t" ] || { echo "no $bin/$t: build it first (host preset)" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl missing (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/upfw-stream-bench-XXXXXX")
shm=$(mktemp -u /dev/shm/upfw-stream-bench-XXXXXX)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work" "$shm"
}
trap cleanup EXIT

# A 48 MiB bank filled by a 44 MiB file system and a 768 KiB kernel, with a
# 256 KiB boot loader (written in place, so held in memory until every
# payload has passed its check).
part_fs=$((48 << 20))
fs_bytes=$((44 << 20))
camera_opts=(--size fs1:$part_fs --size fs2:$part_fs --eeprom none --uboot-version 45.7.5.1)
mkdir -p "$work/www"
head -c $fs_bytes /dev/urandom >"$work/fs.bin"
head -c $((768 << 10)) /dev/urandom >"$work/ker.bin"
head -c $((256 << 10)) /dev/urandom >"$work/bld.bin"
"$bin/upfw-pack" -o "$work/www/fw.bin" --bld "$work/bld.bin" --bld-version 45.7.5.2 --ker "$work/ker.bin" \
  --fs "$work/fs.bin" --version 45.7.0.81 --date 2024/3/1 --ai-mask 0 >/dev/null
size=$(stat -c %s "$work/www/fw.bin")

# serve [FAULT OPTIONS...]: (re)starts the server; sets url (lighttpd
# itself) and proxy_url (through the proxy, which counts what it passes on).
serve() {
  if [ -n "$server" ]; then kill "$server"; wait "$server" || true; fi
  rm -f "$work/ports"
  "$bin/upfw-test-serve" "$work/www" --proxy --counts "$work/counts" "$@" >"$work/ports" &
  server=$!
  for _ in $(seq 100); do grep -q '^proxy ' "$work/ports" 2>/dev/null && break; sleep 0.05; done
  url="http://127.0.0.1:$(awk '/^http /{print $2}' "$work/ports")/fw.bin"
  proxy_url="http://127.0.0.1:$(awk '/^proxy /{print $2}' "$work/ports")/fw.bin"
}

fresh_camera() {
  rm -rf "$work/cam"
  "$bin/upfw-simcam" create "$work/cam" "${camera_opts[@]}" >/dev/null
}

# peak_of_fetch PID: of PID's child upfw-fetch until PID ends, in KiB, the
# highest VmHWM seen (its peak RSS, shared library pages included: a peak
# only grows, so the last sample before it ends is its peak) and the highest
# RssAnon seen (its own memory, sampled every 10 ms).
peak_of_fetch() {
  local pid=$1 hwm=0 anon=0 c h a
  while kill -0 "$pid" 2>/dev/null; do
    for c in $(pgrep -P "$pid" -x upfw-fetch 2>/dev/null); do
      read -r h a < <(awk '/^VmHWM:/{h=$2} /^RssAnon:/{a=$2} END{print h+0, a+0}' "/proc/$c/status" 2>/dev/null ||
        echo "0 0")
      [ "${h:-0}" -gt "$hwm" ] && hwm=$h
      [ "${a:-0}" -gt "$anon" ] && anon=$a
    done
    sleep 0.01
  done
  echo "$hwm $anon"
}

now() { date +%s.%N; }
fail() { echo "$1 failed:" >&2; tail -20 "$work/out" >&2; exit 1; }

serve
: >"$work/figures"
for ((r = 1; r <= runs; r++)); do
  # The stream: timed alone, then again with upfw-fetch's memory sampled
  # (the sampling takes CPU time of its own).
  fresh_camera
  sync
  t0=$(now)
  UPFW_SIM_ROOT="$work/cam" UPFW_SIM_PEAK_RSS="$work/rss-stream" "$bin/update" -u "$url" >"$work/out" 2>&1 ||
    fail "update -u URL"
  t1=$(now)
  fresh_camera
  UPFW_SIM_ROOT="$work/cam" "$bin/update" -u "$url" >"$work/out" 2>&1 &
  upd=$!
  read -r fetch_kib fetch_anon < <(peak_of_fetch "$upd")
  wait "$upd" || fail "update -u URL (sampled)"
  stream_s=$(echo "$t1 - $t0" | bc -l)
  stream_kib=$(cat "$work/rss-stream")

  # Download to tmpfs, then install the file.
  fresh_camera
  rm -f "$shm"
  sync
  t0=$(now)
  /usr/bin/time -f '%M' -o "$work/curl-rss" curl -sf -o "$shm" "$url" || fail "curl"
  UPFW_SIM_ROOT="$work/cam" UPFW_SIM_PEAK_RSS="$work/rss-file" "$bin/update" -u "$shm" >"$work/out" 2>&1 ||
    fail "update -u FILE"
  t1=$(now)
  file_s=$(echo "$t1 - $t0" | bc -l)
  echo "$r $stream_s $stream_kib $fetch_kib $file_s $(cat "$work/rss-file") $(cat "$work/curl-rss") $fetch_anon" \
    >>"$work/figures"
  rm -f "$shm"
done

# Ten connections cut at random offsets of the image.
drops=$(shuf -i 1-$((size - 1)) -n 10 | sort -n | paste -sd,)
serve --drop-at "$drops"
fresh_camera
UPFW_SIM_ROOT="$work/cam" "$bin/update" -u "$proxy_url" >"$work/out" 2>&1 || fail "update -u URL with cuts"
kill "$server"
wait "$server" || true
server=
fetched=$(awk '/^body_bytes /{print $2}' "$work/counts")
connections=$(awk '/^connections /{print $2}' "$work/counts")

kib=$((size / 1024))
printf 'image: %d KiB (a %d MiB file system, 768 KiB kernel, 256 KiB boot loader); %d runs\n\n' \
  "$kib" $((fs_bytes >> 20)) "$runs"
printf '%-4s | %-34s | %-44s | %s\n' run "stream: update -u URL" "download: curl -o /dev/shm/x && update -u FILE" \
  "stream / download"
printf '%-4s | %8s %12s %12s | %8s %12s %10s %10s | %6s %6s\n' '' seconds "update KiB" "fetch KiB" \
  seconds "update KiB" "tmpfs KiB" "curl KiB" time memory
awk -v img="$kib" '{
  smem = $3 + $4; dmem = ($6 + img > $7 + img) ? $6 + img : $7 + img
  printf "%-4s | %8.3f %12d %12d | %8.3f %12d %10d %10d | %6.3f %6.3f\n",
    $1, $2, $3, $4, $5, $6, img, $7, $2 / $5, smem / dmem }' "$work/figures"
echo
echo "peak memory: stream = update's peak RSS + upfw-fetch's peak RSS (nothing in tmpfs);"
echo "  download = the image in tmpfs + the larger of update's and curl's peak RSS"
awk '{ printf "upfw-fetch run %s: peak RSS %d KiB, of it its own (RssAnon, sampled) %d KiB; the rest is shared libraries\n", $1, $4, $8 }' \
  "$work/figures"
sort -g -k2,2 "$work/figures" | awk '{ t[NR] = $2 } END { printf "stream time (s): min %.3f median %.3f max %.3f\n", t[1], t[int((NR + 1) / 2)], t[NR] }'
sort -g -k5,5 "$work/figures" | awk '{ t[NR] = $5 } END { printf "download time (s): min %.3f median %.3f max %.3f\n", t[1], t[int((NR + 1) / 2)], t[NR] }'
awk '{ print $2 / $5 }' "$work/figures" | sort -g |
  awk '{ t[NR] = $1 } END { printf "time ratio stream / download: min %.3f median %.3f max %.3f (goal <= 1.0)\n", t[1], t[int((NR + 1) / 2)], t[NR] }'
echo
printf 'ten cut connections: %d bytes fetched in %d connections for a %d-byte image: %.4f of its size (goal <= 1.02)\n' \
  "$fetched" "$connections" "$size" "$(echo "$fetched / $size" | bc -l)"
echo "cut at: $drops"
