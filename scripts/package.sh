#!/usr/bin/env bash
# Manual pages, install rules and Debian packages, checked end to end:
#  1. lints the manual pages (mandoc and groff, no message allowed);
#  2. installs the host build with --prefix and with DESTDIR and compares
#     the installed files with the expected list;
#  3. packs the camera build (armhf), checks its metadata (Depends: the C
#     library and libcurl, nothing else) and files, unpacks it, checks what
#     update and upfw-fetch need and runs the packaged `update -v` under
#     qemu-arm-static;
#  4. packs the host build, unpacks it and installs an image on a sim
#     camera with the packaged tools alone; update -u URL finds the
#     packaged upfw-fetch.
# Needs build/host and build/camera built (scripts/test-all.sh does that).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=$(sed -n 's/^project(upfw VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d /tmp/upfw-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# Every file, link and folder below $1, as "mode path", sorted.
tree_list() { (cd "$1" && find . -mindepth 1 -printf '%M %P\n' | LC_ALL=C sort -k2); }
# The paths of a file list "mode path" whose mode starts with '-' (files).
files_of() { awk '$1 ~ /^-/ {print $2}'; }
expect_same() {  # what, want, got
  [[ $2 == "$3" ]] || { diff <(echo "$2") <(echo "$3") >&2 || true; fail "$1 differs (- wanted, + found)"; }
}

echo "--- manual pages: mandoc -T lint, groff -man -ww"
for page in man/*.[1-8]; do
  out=$(mandoc -T lint -W style "$page" 2>&1 || true)
  [[ -z $out ]] || fail "mandoc: $out"
  out=$(groff -man -ww -z "$page" 2>&1 || true)
  [[ -z $out ]] || fail "groff: $out"
  echo "$page: clean"
done

# Files that an install puts below its prefix; the key folder comes apart.
host_files="sbin/update
bin/upfw-pack
bin/upfw-simcam
bin/upfw-sim-standin
libexec/upfw/upfw-fetch
share/man/man8/update.8.gz
share/man/man1/upfw-pack.1.gz
share/man/man1/upfw-simcam.1.gz
share/bash-completion/completions/update"
camera_files="sbin/update
libexec/upfw/upfw-fetch
share/man/man8/update.8.gz
share/bash-completion/completions/update"
# The list $2 below prefix $1 ("" or "usr/"), sorted.
below() { sed "s|^|$1|" <<<"$2" | LC_ALL=C sort; }
# Checks the tree $1: its files are exactly $2, and $3 is an empty folder
# of mode 0755.
check_tree() {
  local list
  list=$(tree_list "$1")
  expect_same "files in $1" "$2" "$(files_of <<<"$list")"
  grep -qx "drwxr-xr-x ${3}" <<<"$list" || fail "$1: no folder $3 with mode 0755"
  [[ -z $(ls -A "$1/$3") ]] || fail "$1/$3 is not empty"
}

echo "--- cmake --install build/host --prefix"
cmake --install build/host --prefix "$work/prefix" >/dev/null
check_tree "$work/prefix" "$(below "" "$host_files")" etc/upfw/keys
echo "--- DESTDIR=... cmake --install build/host --prefix /usr"
DESTDIR=$work/dest cmake --install build/host --prefix /usr >/dev/null
check_tree "$work/dest" "$(below usr/ "$host_files")" etc/upfw/keys
echo "installed files and key folder as expected"

# Packs build folder $1; prints the package's path.
make_package() {
  rm -rf "$1/pkg"
  (cd "$1" && cpack -G DEB -B pkg) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack in $1"; }
  ls "$1"/pkg/*.deb
}
# Checks package $1's control fields: name $2, architecture $3, and that it
# depends on the C library and libcurl (upfw-fetch, the download of
# update -u URL), with $4 (yes) also on libsodium (the host tools sign and
# verify images with the shared library; the camera's tool links it
# statically), and on nothing else.
check_control() {
  local field
  for field in "Package=$2" "Architecture=$3" "Version=$version"; do
    [[ $(dpkg-deb -f "$1" "${field%%=*}") == "${field#*=}" ]] ||
      fail "$1: ${field%%=*} is '$(dpkg-deb -f "$1" "${field%%=*}")', not '${field#*=}'"
  done
  local libc='libc6 \(>= 2\.[0-9]+\)' curl='libcurl4 \(>= [0-9.]+\)' want
  want="^$libc, $curl\$"
  [ "${4:-no}" = yes ] && want="^$libc, $curl(, libsodium23 \(>= [0-9.]+\))?\$"
  [[ $(dpkg-deb -f "$1" Depends) =~ $want ]] ||
    fail "$1: Depends is '$(dpkg-deb -f "$1" Depends)', not the C library and libcurl alone"
  echo "$(basename "$1"): $(dpkg-deb -f "$1" Package Architecture Depends | tr '\n' ' ')"
}
# The shared libraries that ELF file $1 needs, sorted, on one line.
needed() { readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort | tr '\n' ' '; }

echo "--- armhf package of the camera build"
deb=$(make_package build/camera)
check_control "$deb" upfw-update armhf
tree=$work/camera-deb
dpkg-deb -x "$deb" "$tree"
check_tree "$tree" "$(below usr/ "$camera_files")" etc/upfw/keys
[[ $(readelf -h "$tree/usr/sbin/update" | sed -n 's/ *Machine: *//p') == ARM ]] || fail "the packaged update is not an ARM program"
# The dynamic loader is part of the C library's package; libsodium.a (stack
# protector) takes its guard from it on armhf.
[[ $(needed "$tree/usr/sbin/update") =~ ^(ld-linux-armhf\.so\.3 )?libc\.so\.6\ $ ]] ||
  fail "the packaged update needs: $(needed "$tree/usr/sbin/update")"
fetch=$tree/usr/libexec/upfw/upfw-fetch
[[ $(readelf -h "$fetch" | sed -n 's/ *Machine: *//p') == ARM ]] || fail "the packaged upfw-fetch is not an ARM program"
[[ $(needed "$fetch") =~ ^(ld-linux-armhf\.so\.3 )?libc\.so\.6\ libcurl\.so\.4\ $ ]] ||
  fail "the packaged upfw-fetch needs: $(needed "$fetch")"
status=0
out=$(qemu-arm-static -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib "$tree/usr/sbin/update" -v 2>/dev/null) || status=$?
[[ $status == 0 ]] || fail "packaged update -v exited with status $status"
[[ $(head -n 1 <<<"$out") == "Tessavon update version: $version" ]] || fail "packaged update -v printed: $out"
echo "packaged update -v under qemu-arm-static: $(head -n 1 <<<"$out")"

echo "--- amd64 package of the host tools"
deb=$(make_package build/host)
check_control "$deb" upfw-host-tools amd64 yes
tree=$work/host-deb
dpkg-deb -x "$deb" "$tree"
check_tree "$tree" "$(below usr/ "$host_files")" etc/upfw/keys
# An update on a sim camera with the packaged programs only: the stand-ins
# must be where upfw-simcam links the camera's programs to.
bin=$tree/usr/bin
"$bin/upfw-simcam" create "$work/cam" >/dev/null
head -c 200000 /dev/urandom >"$work/u-boot.bin"
head -c 300000 /dev/urandom >"$work/kernel.bin"
head -c 700000 /dev/urandom >"$work/rootfs.ubi"
"$bin/upfw-pack" -o "$work/fw.bin" --version 45.7.0.81 --bld-version 45.7.5.2 --ai-mask 0x10 \
  --bld "$work/u-boot.bin" --ker "$work/kernel.bin" --fs "$work/rootfs.ubi" >/dev/null
status=0
UPFW_SIM_ROOT=$work/cam "$tree/usr/sbin/update" -a -u "$work/fw.bin" >"$work/update.log" 2>&1 || status=$?
[[ $status == 0 ]] || { cat "$work/update.log" >&2; fail "packaged update -a -u exited with status $status"; }
"$bin/upfw-simcam" boot "$work/cam" --image "$work/fw.bin" >"$work/boot.log" ||
  { cat "$work/boot.log" >&2; fail "the sim camera does not boot the new bank"; }
grep -q '^boot: bank 2 ' "$work/boot.log" || fail "the sim camera boots: $(head -n 1 "$work/boot.log")"
echo "packaged host tools: update -a -u on a sim camera, $(head -n 1 "$work/boot.log"), $(tail -n 1 "$work/boot.log")"
# update -u URL finds the packaged upfw-fetch (../libexec/upfw from its own
# folder): a server that is not there ends as "not reached" (226), a
# missing upfw-fetch would end as 220.
status=0
UPFW_SIM_ROOT=$work/cam "$tree/usr/sbin/update" -u http://127.0.0.1:1/fw.bin --retries 0 >"$work/url.log" 2>&1 ||
  status=$?
[[ $status == 226 ]] || { cat "$work/url.log" >&2; fail "packaged update -u URL exited with status $status, not 226"; }
echo "packaged host tools: update -u URL starts the packaged upfw-fetch (no server: status $status)"
echo "packaging checks passed"
