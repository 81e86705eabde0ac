#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan) and runs fuzz
# targets from build/fuzz/bin (fuzz_*), one after the other.
#
#   scripts/fuzz.sh --ci                  a bounded run of every target: 20000
#                                         inputs or 20 seconds each, whichever
#                                         comes first (CI)
#   scripts/fuzz.sh [SECONDS] [TARGET...] SECONDS per target (default 60)
#   scripts/fuzz.sh --runs N [TARGET...]  a campaign: N inputs per target
#   scripts/fuzz.sh --totals              the sums of build/fuzz/results.tsv
#
# TARGET is a name such as fuzz_env; without one every target runs. For
# each target the script prints the inputs run, the inputs per second (per
# second of the clock, and per second of CPU time the target got, which is
# what counts on a shared machine), libFuzzer's coverage (cov: and ft:) and
# the crash files it wrote, and appends the same as one line to
# build/fuzz/results.tsv, so that several runs can be summed (--totals).
#
# Corpora grow in build/fuzz/corpus/<target>; a target with a seed_<target>
# function below gets its seed inputs from it, one with a folder
# fuzz/corpus/<target> in the tree gets that folder's files. Crash inputs are
# written to build/fuzz/crashes/. Exit status: nonzero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
bin=$build/bin
results=$build/results.tsv

# Sums of the results file per target: runs, inputs, seconds, crash files,
# and the coverage of its latest run. Runs are appended in time order, and
# a rebuild can change what is counted (code built without coverage counts
# nothing), so the latest run's cov and ft are what its corpus reaches in
# the current build; the highest ever seen may come from another build.
totals() {
  if [ ! -s "$results" ]; then
    echo "no results in $results"
    return 0
  fi
  printf "%-18s %5s %14s %9s %9s %9s %7s %7s %7s\n" target runs inputs seconds exec/s cpu-ex/s cov ft crashes
  awk -F'\t' 'NR > 1 {
      t = $2; runs[t]++; execs[t] += $5; secs[t] += $6; cpu[t] += $7; crashes[t] += $12
      cov[t] = $10; ft[t] = $11
    }
    END {
      for (t in runs)
        printf "%-18s %5d %14d %9d %9d %9d %7d %7d %7d\n", t, runs[t], execs[t], secs[t],
               (secs[t] > 0 ? execs[t] / secs[t] : 0), (cpu[t] > 0 ? execs[t] / cpu[t] : 0), cov[t], ft[t], crashes[t]
    }' "$results" | sort
}

mode=seconds
limit=(-max_total_time=60)
case "${1:-}" in
  --totals)
    totals
    exit 0
    ;;
  --ci)
    mode=ci
    limit=(-runs=20000 -max_total_time=20)
    shift
    ;;
  --runs)
    [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh --runs N [TARGET...]" >&2; exit 2; }
    mode=runs
    limit=(-runs="$2")
    shift 2
    ;;
  '' | fuzz_*) ;;
  *)
    [[ "$1" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [--ci | --runs N | SECONDS] [TARGET...] | --totals" >&2; exit 2; }
    limit=(-max_total_time="$1")
    shift
    ;;
esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target upfw_fuzz_all -j "${UPFW_JOBS:-2}"

# Seeds for fuzz_image: small well-formed images made by the packer.
seed_fuzz_image() {
  local dir=$1 tmp
  tmp=$(mktemp -d)
  printf '#!/bin/sh\necho update\n' >"$tmp/cmd"
  head -c 3000 /dev/zero | tr '\0' 'k' >"$tmp/ker"
  printf 'fs' >"$tmp/fs"
  "$bin/upfw-pack" -o "$dir/plain.bin" --date 2024/1/15 --version 45.7.0.80
  "$bin/upfw-pack" -o "$dir/cmd.bin" --cmd "$tmp/cmd" --date 2024/1/15 --ai-mask 0x10
  "$bin/upfw-pack" -o "$dir/full.bin" --cmd "$tmp/cmd" --ker "$tmp/ker" --fs "$tmp/fs" --tool "$tmp/fs" \
    --date 2024/1/15 --version 45.7.0.80
  rm -rf "$tmp"
}

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    [ -x "$bin/$name" ] || { echo "no fuzz target $name in $bin" >&2; exit 2; }
    targets+=("$bin/$name")
  done
else
  for target in "$bin"/fuzz_*; do
    [ -x "$target" ] && targets+=("$target")
  done
fi
if [ ${#targets[@]} = 0 ]; then
  echo "no fuzz targets in $bin"
  exit 1
fi

mkdir -p "$build/crashes"
[ -s "$results" ] || printf 'date\ttarget\tmode\tstatus\tinputs\tseconds\tcpu_seconds\texec_per_s\tcpu_exec_per_s\tcov\tft\tcrash_files\n' >"$results"
failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus=$build/corpus/$name
  log=$build/$name.log
  mkdir -p "$corpus"
  if declare -F "seed_$name" >/dev/null; then
    "seed_$name" "$corpus"
  fi
  if [ -d "fuzz/corpus/$name" ]; then
    cp fuzz/corpus/"$name"/* "$corpus"/
  fi
  crashes_before=$(find "$build/crashes" -name "$name-*" | wc -l)
  echo "=== $name (${limit[*]})"
  status=ok
  # -close_fd_mask=1: the tool's own listings on standard output are noise here.
  TIMEFORMAT='%R %U %S'
  if ! { time "$target" "${limit[@]}" -max_len=16384 -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$name-" "$corpus" 2>"$log"; } 2>"$build/$name.time"; then
    status=FAILED
    failed=1
  fi
  read -r real user sys <"$build/$name.time"
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov_line=$(grep -E ' cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$cov_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$cov_line")
  crash_files=$(( $(find "$build/crashes" -name "$name-*" | wc -l) - crashes_before ))
  read -r secs cpu rate cpu_rate < <(awk -v n="${inputs:-0}" -v r="$real" -v u="$user" -v s="$sys" \
    'BEGIN { c = u + s; printf "%.1f %.1f %d %d\n", r, c, (r > 0 ? n / r : 0), (c > 0 ? n / c : 0) }')
  printf '%s: %s, %s inputs in %s s (%s exec/s; %s per CPU second over %s s), cov: %s ft: %s, crash files: %s\n' \
    "$name" "$status" "${inputs:-0}" "$secs" "$rate" "$cpu_rate" "$cpu" "${cov:-0}" "${ft:-0}" "$crash_files"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$name" "$mode" \
    "$status" "${inputs:-0}" "$secs" "$cpu" "$rate" "$cpu_rate" "${cov:-0}" "${ft:-0}" "$crash_files" >>"$results"
  if [ "$status" = FAILED ]; then
    echo "$name FAILED; see $log"
    tail -n 40 "$log"
  fi
done
exit "$failed"
