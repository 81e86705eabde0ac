#!/usr/bin/env bash
# Prints the size of the stripped camera binary, dynamic and static, and
# whether libsodium is linked into it (statically: the dynamic binary still
# needs nothing but the C library). Fails when the dynamic binary is over
# 256 KiB, needs more than the C library, or libsodium is missing from it.
#
# Streaming (update -u URL): upfw-fetch, stripped, and every shared library
# it pulls onto the camera (libcurl and what it needs, followed through the
# armhf multiarch folders), each with its size as the package ships it, and
# the sum beyond the C library that update needs anyway. Fails when a
# library cannot be found.
#
# The cost of signing: the dynamic binary is linked once more with a link
# map, and the bytes that the stripped file holds (code, read-only data,
# data, unwind tables) are summed for libsodium, for the signature module
# (trust/) and for the signature steps of the tool (cli/trust_gate.cpp,
# upgrade/payload_digest.cpp).
#
#   scripts/size.sh        (build the camera and camera-static presets first)
set -euo pipefail
cd "$(dirname "$0")/.."
limit=$((256 * 1024))
status=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for preset in camera camera-static; do
  bin=build/$preset/bin/update
  if [ ! -f "$bin" ]; then
    echo "$preset: not built ($bin)"
    [ $preset = camera ] && status=1
    continue
  fi
  arm-linux-gnueabihf-strip -o "$tmp/stripped" "$bin"
  bytes=$(stat -c %s "$tmp/stripped")
  # Read in full first: grep -q would end the pipe early under pipefail.
  symbols=$(arm-linux-gnueabihf-nm "$bin" 2>/dev/null || true)
  if grep -q ' T sodium_init$' <<<"$symbols"; then with="with libsodium"; else with="without libsodium"; fi
  needed=$(arm-linux-gnueabihf-readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
  printf '%-14s stripped update: %7d bytes (%d KiB), %s; needs: %s\n' "$preset" "$bytes" \
    $(( (bytes + 1023) / 1024 )) "$with" "${needed:-nothing}"
  [ $preset = camera ] || continue
  camera_bytes=$bytes
  if [ "$bytes" -gt $limit ]; then
    echo "camera: the stripped dynamic binary is over $limit bytes (256 KiB)"
    status=1
  fi
  if ! [[ "$needed" =~ ^((libc\.so\.6|ld-linux-armhf\.so\.3)\ )*$ ]]; then
    echo "camera: update needs more than the C library: $needed"
    status=1
  fi
  if [ "$with" != "with libsodium" ]; then
    echo "camera: libsodium is not linked into the tool"
    status=1
  fi
done

# The armhf file of shared library $1 (by its SONAME), or nothing.
libdirs=(/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /usr/arm-linux-gnueabihf/lib)
find_lib() {
  local d
  for d in "${libdirs[@]}"; do
    [ -e "$d/$1" ] && { readlink -f "$d/$1"; return; }
  done
}
needs_of() { arm-linux-gnueabihf-readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'; }
# Every shared library that ELF file $1 needs, directly or through another,
# as "SONAME PATH" lines (PATH "-" when not found), in the order found.
closure() {
  local -A seen=()
  local queue name path
  mapfile -t queue < <(needs_of "$1")
  while [ ${#queue[@]} -gt 0 ]; do
    name=${queue[0]}
    queue=("${queue[@]:1}")
    [ -n "${seen[$name]:-}" ] && continue
    seen[$name]=1
    path=$(find_lib "$name")
    echo "$name ${path:--}"
    [ -n "$path" ] && mapfile -t -O ${#queue[@]} queue < <(needs_of "$path")
  done
}

fetch=build/camera/bin/upfw-fetch
if [ -f "$fetch" ]; then
  arm-linux-gnueabihf-strip -o "$tmp/fetch" "$fetch"
  fetch_bytes=$(stat -c %s "$tmp/fetch")
  # What update needs is on the camera in any case (the C library).
  base=$(closure build/camera/bin/update | cut -d' ' -f1)
  extra=0 libc=0 count=0
  echo "streaming: upfw-fetch (stripped) $fetch_bytes bytes, and the shared libraries it pulls:"
  while read -r name path; do
    if [ "$path" = - ]; then
      echo "  $name: not found in ${libdirs[*]}"
      status=1
      continue
    fi
    bytes=$(stat -c %s "$path")
    if grep -qxF "$name" <<<"$base"; then
      libc=$((libc + bytes))
      note=" (needed by update too)"
    else
      extra=$((extra + bytes))
      count=$((count + 1))
      note=""
    fi
    printf '  %-28s %9d bytes  %s%s\n' "$name" "$bytes" "$path" "$note"
  done < <(closure "$fetch")
  total=$((fetch_bytes + extra))
  printf 'streaming adds to the camera: %d bytes (%.1f MiB): upfw-fetch %d + %d libraries %d (the C library, %d bytes, not counted)\n' \
    "$total" "$(awk -v b="$total" 'BEGIN { print b / 1048576 }')" "$fetch_bytes" "$count" "$extra" "$libc"
else
  echo "camera: upfw-fetch not built ($fetch; libcurl's armhf dev package missing?)"
  status=1
fi

# The link of bin/update as the build made it, with a map.
if [ -f build/camera/bin/update ]; then
  link=$(cd build/camera && ninja -t commands bin/update | tail -1)
  link=${link#: && }
  link=${link% && :}
  (cd build/camera && eval "${link/ -o bin\/update / -o $tmp/update -Wl,-Map=$tmp/update.map }")
  awk -v total="$camera_bytes" '
    function hex(t,   i, v) {
      v = 0
      for (i = 3; i <= length(t); i++) v = v * 16 + index("0123456789abcdef", substr(t, i, 1)) - 1
      return v
    }
    /^Linker script and memory map/ { on = 1; next }
    !on { next }
    # An input section: name, address, size, file; a long name stands alone
    # on its line and the rest follows on the next.
    /^ \.[^ ]+$/ { name = $1; next }
    /^ \.[^ ]+ +0x/ { name = $1; addr = $2; size = $3; file = $4; name_line = 1 }
    /^ +0x[0-9a-f]+ +0x[0-9a-f]+ / && name != "" && !name_line { addr = $1; size = $2; file = $3; name_line = 1 }
    name_line {
      name_line = 0
      n = name; name = ""
      if (n !~ /^\.(text|rodata|data|ARM\.ex|init_array|fini_array)/) next
      if (addr ~ /^0x0+$/) next
      s = hex(size)
      if (file ~ /libsodium\.a/) sodium += s
      else if (file ~ /libupfw_trust\.a/) trust += s
      else if (file ~ /(trust_gate|payload_digest)\.cpp\.o/) steps += s
    }
    END {
      printf "cost of signing in the camera binary: %d bytes (libsodium %d, trust/ %d, the tool'"'"'s signature steps %d)\n",
        sodium + trust + steps, sodium, trust, steps
      printf "the camera binary without them: about %d bytes\n", total - sodium - trust - steps
    }' "$tmp/update.map"
fi
exit $status
