#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan) and runs every
# fuzz target found in build/fuzz/bin (fuzz_*), one after the other.
#
#   scripts/fuzz.sh --ci        a bounded run: 20000 inputs or 25 seconds per
#                               target, whichever comes first
#   scripts/fuzz.sh [SECONDS]   SECONDS per target (default 60), e.g. 600
#
# Corpora grow in build/fuzz/corpus/<target>; a target with a seed_<target>
# function below gets its seed inputs from it, one with a folder
# fuzz/corpus/<target> in the tree gets that folder's files. Crash inputs are written to
# build/fuzz/crashes/. Exit status: nonzero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=(-max_total_time=60)
if [ "${1:-}" = "--ci" ]; then
  # fuzz_image starts a shell (the extraction's chmod) for every input with
  # a command slot, so it manages only some dozens of inputs a second.
  limit=(-runs=20000 -max_total_time=25)
elif [ -n "${1:-}" ]; then
  limit=(-max_total_time="$1")
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target upfw_fuzz_all -j "${UPFW_JOBS:-2}"

build=build/fuzz
bin=$build/bin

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

mkdir -p "$build/crashes"
failed=0
found=0
for target in "$bin"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  if declare -F "seed_$name" >/dev/null; then
    "seed_$name" "$corpus"
  fi
  if [ -d "fuzz/corpus/$name" ]; then
    cp fuzz/corpus/"$name"/* "$corpus"/
  fi
  echo "=== $name (${limit[*]})"
  # -close_fd_mask=1: the tool's own listings on standard output are noise here.
  if ! "$target" "${limit[@]}" -max_len=16384 -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$name-" "$corpus" 2>"$build/$name.log"; then
    failed=1
    echo "$name FAILED; see $build/$name.log"
    tail -n 40 "$build/$name.log"
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$name.log" || true
  fi
done
if [ "$found" = 0 ]; then
  echo "no fuzz targets in $bin"
  exit 1
fi
exit "$failed"
