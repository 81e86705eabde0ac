#!/usr/bin/env bash
# Prints the size of the stripped camera binary, dynamic and static.
# Goal: dynamic <= 128 KiB.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in camera camera-static; do
  bin=build/$preset/bin/update
  if [ ! -f "$bin" ]; then echo "$preset: not built ($bin)"; continue; fi
  tmp=$(mktemp)
  arm-linux-gnueabihf-strip -o "$tmp" "$bin"
  bytes=$(stat -c %s "$tmp")
  rm -f "$tmp"
  printf '%-14s stripped update: %7d bytes (%d KiB)\n' "$preset" "$bytes" $(( (bytes + 1023) / 1024 ))
done
