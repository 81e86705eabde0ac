# Pieces shared by the real-kernel scenarios (tests/vm/run.sh) and the flash
# benchmark (bench/vm_bench.sh): the packages, the Debian kernel kept in a
# cache, the static device build of `update`, the parts of an initramfs that
# every VM needs, and the QEMU boot. Sourced, not run; the caller sets ROOT.

HOST_BUILD=$(realpath -m "${UPFW_VM_HOST_BUILD:-$ROOT/build/host}")
VM_BUILD=$(realpath -m "${UPFW_VM_BUILD:-$ROOT/build/vm}")
CACHE=$(realpath -m "${UPFW_VM_CACHE:-$ROOT/build/vm-cache}")
VM_JOBS=$(($(nproc) < 2 ? $(nproc) : 2))
die() { echo "FAIL $*" >&2; exit 1; }
step() { echo; echo "--- $*"; }

# The chip both use: nandsim's 128 MiB SLC part with 2048-byte pages,
# 128-byte spare areas and 128 KiB erase blocks, and the camera's partitions
# on it in MTD order; the sim cameras get the same product code.
NAMES=(uboot env1 env2 ker1 ker2 fs1 fs2 cfg oem rsd ai)
ERASE_SIZE=131072
PAGE_SIZE=2048
NAND_ID=0x98,0xf1,0x80,0x15,0x72,0x16
CHIPINFO=TSV6A2B0C1D2E3F4G5H40J8K9L0M00XY

# vm_tools: the steps "packages", "kernel" and "builds": everything a VM run
# needs on the host, with the cache and the builds named above.
vm_tools() {
  step "packages"
  # The project's installer brings the VM packages too (qemu, busybox, mtd-utils, cpio).
  vm_packages
  echo "ok"

  step "kernel"
  vm_kernel "$CACHE"
  echo "$KVER"

  step "builds"
  vm_host_tools "$HOST_BUILD"
  vm_device_build "$VM_BUILD"
}

# vm_packages: installs what the VM needs (qemu, busybox, mtd-utils, cpio).
vm_packages() {
  UPFW_VM_TESTS=1 bash "$ROOT/scripts/install-deps.sh"
}

# vm_kernel CACHE: downloads and unpacks the Debian kernel package once into
# CACHE/kernel (not installed); sets VMLINUZ, KVER and KMOD.
vm_kernel() {
  local cache=$1 kdir=$1/kernel meta real
  if ! ls "$kdir"/boot/vmlinuz-* >/dev/null 2>&1; then
    mkdir -p "$cache/deb"
    (cd "$cache/deb" && rm -f ./*.deb && apt-get download linux-image-amd64 2>/dev/null)
    meta=$(ls "$cache"/deb/linux-image-amd64_*.deb)
    real=$(dpkg-deb -f "$meta" Depends | tr ',' '\n' | grep -o 'linux-image-[0-9][^ ]*' | head -1)
    [ -n "$real" ] || die "cannot tell the kernel package from $meta"
    (cd "$cache/deb" && apt-get download "$real" 2>/dev/null)
    rm -rf "$kdir"
    dpkg-deb -x "$cache"/deb/"$real"_*.deb "$kdir"
  fi
  VMLINUZ=$(ls "$kdir"/boot/vmlinuz-* | head -1)
  KVER=${VMLINUZ##*/vmlinuz-}
  KMOD=$kdir/lib/modules/$KVER/kernel
}

# vm_host_tools HOST_BUILD: the host build's sim tools (upfw-simcam,
# upfw-pack, the sim `update` and its download program upfw-fetch, the MTD
# probe on the sim), built when missing; sets SIMCAM, PACK, SIM_UPDATE and
# PROBE_SIM.
vm_host_tools() {
  local hb=$1
  if [ ! -x "$hb/bin/upfw-simcam" ] || [ ! -x "$hb/bin/update" ] || [ ! -x "$hb/bin/upfw-pack" ] ||
    [ ! -x "$hb/bin/upfw-mtd-probe" ] || [ ! -x "$hb/bin/upfw-fetch" ]; then
    [ -f "$hb/CMakeCache.txt" ] ||
      cmake -S "$ROOT" -B "$hb" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPFW_SIM=ON >/dev/null
    cmake --build "$hb" -j "$VM_JOBS" --target update upfw-fetch upfw-pack upfw-simcam upfw-sim-standin upfw-mtd-probe
  fi
  SIMCAM=$hb/bin/upfw-simcam
  PACK=$hb/bin/upfw-pack
  SIM_UPDATE=$hb/bin/update
  PROBE_SIM=$hb/bin/upfw-mtd-probe
}

# vm_device_build VM_BUILD: the static device build of `update` (the `vm`
# preset's settings), brought up to date.
vm_device_build() {
  local vb=$1
  [ -f "$vb/CMakeCache.txt" ] ||
    cmake -S "$ROOT" -B "$vb" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DUPFW_SIM=OFF -DUPFW_STATIC=ON \
      -DUPFW_TESTS=OFF >/dev/null
  cmake --build "$vb" -j "$VM_JOBS" --target update
  file "$vb/bin/update" | grep -q 'statically linked' || die "$vb/bin/update is not a static program"
}

# vm_initramfs_base IR UPDATE SCENARIO PROGRAMS...: the folders of an
# initramfs, static busybox, the first process (tests/vm/init.sh), the
# scenario it runs (/vm/scenario.sh) with the nandsim loader it sources
# (/vm/flash.sh), the device `update`, the given flash
# programs of the host in /usr/sbin with the libraries they load, and the
# recording `reboot`.
vm_initramfs_base() {
  local ir=$1 update=$2 scenario=$3 p lib progs=()
  shift 3
  mkdir -p "$ir"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,modules,vm/data,lib64,lib/x86_64-linux-gnu}
  cp /bin/busybox "$ir/bin/busybox"
  cp "$ROOT/tests/vm/init.sh" "$ir/init"
  cp "$scenario" "$ir/vm/scenario.sh"
  cp "$ROOT/tests/vm/flash.sh" "$ir/vm/flash.sh"
  chmod 755 "$ir/init"
  cp "$update" "$ir/usr/bin/update"
  for p in "$@"; do
    cp "$(command -v "$p")" "$ir/usr/sbin/$p"
    progs+=("$(command -v "$p")")
  done
  vm_copy_libs "$ir" "${progs[@]}"
  # reboot only records that it was asked for: the VM must go on after it.
  printf '#!/bin/sh\necho "reboot $*" >>/tmp/reboot.log\n' >"$ir/vm/reboot"
  chmod 755 "$ir/vm/reboot"
}

# vm_copy_libs IR PROGRAM...: the shared libraries the programs load, at their own paths.
vm_copy_libs() {
  local ir=$1 lib
  shift
  for lib in $(ldd "$@" | grep -o '/lib[^ ]*' | sort -u); do
    mkdir -p "$ir$(dirname "$lib")"
    cp -L "$lib" "$ir$lib"
  done
}

# vm_modules IR MODULE...: the kernel modules with their dependencies, in
# loading order, into IR/modules; every one but nandsim is named in
# IR/modules/modules.list for the first process to load (the scenario loads
# nandsim itself, with its own parameters).
vm_modules() {
  local ir=$1 f b m
  shift
  declare -gA vm_mod_path=() vm_mod_done=()
  vm_mod_order=()
  while IFS= read -r f; do
    b=${f##*/}
    vm_mod_path[${b%%.ko*}]=$f
  done < <(find "$KMOD" -name '*.ko*')
  for m in "$@"; do vm_mod_add "$ir" "$m"; done
  printf '%s\n' "${vm_mod_order[@]}" | grep -vx nandsim >"$ir/modules/modules.list"
}
vm_mod_add() {
  local ir=$1 m=${2//-/_} f dep
  [ -n "${vm_mod_done[$m]:-}" ] && return
  vm_mod_done[$m]=1
  f=${vm_mod_path[$m]:-${vm_mod_path[${2//_/-}]:-}}
  [ -n "$f" ] || die "kernel module $2 not found"
  for dep in $(vm_mod_cat "$f" | grep -a -o 'depends=[^[:cntrl:]]*' | head -1 | sed 's/^depends=//; s/,/ /g'); do
    vm_mod_add "$ir" "$dep"
  done
  vm_mod_cat "$f" >"$ir/modules/$m.ko"
  vm_mod_order+=("$m")
}
vm_mod_cat() {
  case $1 in *.xz) xz -dc "$1" ;; *.zst) zstd -qdc "$1" ;; *) cat "$1" ;; esac
}

# vm_pack_initramfs IR OUT: the initramfs archive.
vm_pack_initramfs() {
  (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1 >"$2")
}

# vm_boot INITRAMFS RESULT_DISK CONSOLE_LOG TIMEOUT CMDLINE: one VM run
# (software emulation, 1 CPU, 768 MiB) with CMDLINE added to the kernel's
# command line; sets VM_SECONDS and VM_QEMU_RC.
vm_boot() {
  local t0
  truncate -s 256M "$2"
  t0=$(date +%s)
  set +e
  timeout "$4" qemu-system-x86_64 -nographic -no-reboot -m 768M -smp 1 -machine accel=tcg \
    -kernel "$VMLINUZ" -initrd "$1" \
    -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init $5" \
    -drive file="$2",format=raw,if=virtio </dev/null >"$3" 2>&1
  VM_QEMU_RC=$?
  set -e
  VM_SECONDS=$(($(date +%s) - t0))
}
