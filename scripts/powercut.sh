#!/usr/bin/env bash
# Power cuts over a whole camera update: `update -a -u` of an image with boot
# loaders, kernel, file system and AI payloads, cut at every flash-changing
# operation on the 1 GiB and the 512 MiB sim camera, each cut followed by the
# simulated boot. Prints per camera: cut points tried, cuts after which the
# camera boots an intact bank, cuts inside the boot-loader window, and cuts
# that leave the AI partition torn. Then (env, or all) the commands that
# write the environment, on a camera whose copy not in use cannot be
# written, cut at each of their flash changes.
#
#   bash scripts/powercut.sh [1g|512m|env|all] [--stride K] [--lanes N] [--stream]
#
# --stream: the image is written into a pipe (`update -a -u -`).
#
# Builds what it needs in build/host (BUILD_DIR overrides) first. Exit status
# 0 when every cut boots an intact bank or lies in the boot-loader window
# and every environment run kept the copy in use whole.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/host}
if [[ ! -f $build/CMakeCache.txt ]]; then
  (cd "$root" && cmake --preset host >/dev/null)
fi
cmake --build "$build" -j2 --target upfw-powercut update upfw-pack upfw-sim-standin upfw-env-setvar >/dev/null
which=${1:-all}
[[ $# -gt 0 ]] && shift
exec "$build/bin/upfw-powercut" "$which" "$@"
