#!/usr/bin/env bash
# Prints the size of the stripped camera binary, dynamic and static, and
# whether libsodium is linked into it (statically: the dynamic binary still
# needs nothing but the C library). Fails when the dynamic binary is over
# 256 KiB or libsodium is missing from it.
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
  if [ "$with" != "with libsodium" ]; then
    echo "camera: libsodium is not linked into the tool"
    status=1
  fi
done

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
