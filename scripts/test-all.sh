#!/usr/bin/env bash
# Builds everything and runs every test: host, sanitizer, camera cross build
# (unit tests under qemu-arm), static camera build, manual pages, install
# and packages, a bounded fuzz run and the real-kernel VM scenarios. This is
# what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
step() { echo; echo "=== $* ==="; }

step "host build and tests"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host

step "sanitizer build (ASan + UBSan) and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan
# The totals that the bad-input catalogue and the power-cut tests print.
grep -h '^\[ \(catalogue\|power cut\)' build/asan/Testing/Temporary/LastTest.log || true

step "camera cross build (arm-linux-gnueabihf) and emulated tests"
cmake --preset camera >/dev/null
cmake --build --preset camera -j "$jobs"
ctest --preset camera
cmake --preset camera-static >/dev/null
cmake --build --preset camera-static -j "$jobs"
bash scripts/size.sh

step "manual pages, install rules and Debian packages (armhf and amd64)"
bash scripts/package.sh

if [ -x scripts/fuzz.sh ]; then
  step "fuzz targets (bounded runs)"
  bash scripts/fuzz.sh --ci
fi

if [ -x tests/vm/run.sh ] && [ "${UPFW_VM_TESTS:-1}" = 1 ]; then
  step "real-kernel scenarios in a VM (nandsim)"
  bash tests/vm/run.sh
fi
echo
echo "all builds and tests passed"
