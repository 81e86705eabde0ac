#!/usr/bin/env bash
# Prints the size of the stripped camera binary, dynamic and static, and
# whether libsodium is linked into it (statically: the dynamic binary
# still needs nothing but the C library). Goal: dynamic <= 256 KiB.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in camera camera-static; do
  bin=build/$preset/bin/update
  if [ ! -f "$bin" ]; then echo "$preset: not built ($bin)"; continue; fi
  tmp=$(mktemp)
  arm-linux-gnueabihf-strip -o "$tmp" "$bin"
  bytes=$(stat -c %s "$tmp")
  rm -f "$tmp"
  if arm-linux-gnueabihf-nm "$bin" 2>/dev/null | grep -q ' T sodium_init$'; then
    with="with libsodium"
  else
    with="without libsodium"
  fi
  needed=$(arm-linux-gnueabihf-readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
  printf '%-14s stripped update: %7d bytes (%d KiB), %s; needs: %s\n' "$preset" "$bytes" \
    $(( (bytes + 1023) / 1024 )) "$with" "${needed:-nothing}"
done
