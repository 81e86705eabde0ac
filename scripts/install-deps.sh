#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Safe to run again; installs only what is missing.
set -euo pipefail
# The camera build links Debian's armhf libsodium statically and its CRC
# benchmark measures against Debian's armhf zlib (multiarch): armhf must be a
# foreign architecture before its packages can be named.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libbenchmark-dev zlib1g-dev
      g++-arm-linux-gnueabihf qemu-user-static zlib1g-dev:armhf
      mandoc groff-base dpkg-dev libsodium-dev libsodium-dev:armhf)
# upfw-fetch, the download of update -u URL (libcurl with OpenSSL), for the
# host and the camera.
pkgs+=(libcurl4-openssl-dev libcurl4-openssl-dev:armhf)
# JSON parser for the tests of --json (header only; the tool writes its own).
pkgs+=(nlohmann-json3-dev)
# Streamed installs: the tests and the demo serve images with lighttpd (TLS
# through its OpenSSL module) and make their certificates with openssl; the
# benchmark downloads with curl and measures with GNU time.
pkgs+=(lighttpd lighttpd-mod-openssl openssl curl time)
if [ "${UPFW_VM_TESTS:-1}" = 1 ]; then
  pkgs+=(qemu-system-x86 busybox-static mtd-utils cpio)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
