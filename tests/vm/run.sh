#!/usr/bin/env bash
# Real-kernel scenarios: the device build of `update` installs an update, sets
# boot variables and refuses a damaged image on the Linux kernel's own MTD
# stack (nandsim NAND, UBI, ubifs, the real flash_erase and ubidetach) inside a
# QEMU virtual machine. Every case also runs on a simulated camera made with
# the same layout and bad blocks; the partitions, logs and exit statuses of
# the two must agree. Prints PASS/FAIL lines and a summary; exits nonzero on
# any failure.
#
# Environment (all optional):
#   UPFW_VM_HOST_BUILD  host build with the sim tools and the sim `update`  (build/host)
#   UPFW_VM_BUILD       device build for the VM                              (build/vm)
#   UPFW_VM_CACHE       unpacked kernel cache                                (build/vm-cache)
#   UPFW_VM_WORK        work and result folder                               (build/vm-run)
#   UPFW_VM_TIMEOUT     seconds one VM run may take                          (600)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(realpath -m "${UPFW_VM_WORK:-$ROOT/build/vm-run}")
TIMEOUT=${UPFW_VM_TIMEOUT:-600}

passes=0
failures=0
pass() { echo "PASS $*"; passes=$((passes + 1)); }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# shellcheck source=tests/vm/lib.sh
. "$ROOT/tests/vm/lib.sh"

# ---------------------------------------------------------------- layout
# The camera's partitions in erase blocks of 128 KiB (nandsim's 128 MiB chip
# with 2048-byte pages and 128-byte spare areas). "ai" is larger than on the
# default sim camera because ubifs needs at least 17 usable erase blocks.
BLOCKS=(4 4 4 8 8 16 16 2 2 2 32)
AI_INDEX=10
# The chip's remainder after the camera's partitions becomes one more MTD
# device that the camera does not know; the probe of kernel answers uses it.
SPARE_INDEX=${#NAMES[@]}
SPARE_BAD=4

# part_start NAME: first absolute erase block of a partition.
part_start() {
  local s=0 i
  for i in "${!NAMES[@]}"; do
    [ "${NAMES[$i]}" = "$1" ] && { echo $s; return; }
    s=$((s + BLOCKS[i]))
  done
  die "unknown partition $1"
}
part_index() {
  local i
  for i in "${!NAMES[@]}"; do [ "${NAMES[$i]}" = "$1" ] && { echo $i; return; }; done
  die "unknown partition $1"
}
layout_blocks() { local s=0 b; for b in "${BLOCKS[@]}"; do s=$((s + b)); done; echo $s; }

# Phases: each one loads the chip afresh with its own bad blocks (PART:BLOCK,
# blocks counted within the partition) and runs its cases in order.
# A case is: NAME|EXPECTED_STATUS|ARGUMENTS OF update (@DATA@ = data folder;
# @HOSTDATA@ = the host's data folder, which the VM holds at the same path,
# so that logs naming an image are the same bytes on both; @URL@ = the web
# server of the images, busybox's httpd on the loopback at the same port in
# the VM and on the host).
# A phase with PHASE_KEY_<PHASE>=1 stores the public key vm.pub in the
# camera's /etc/upfw/keys: only images signed with vm.key are taken.
PHASES=(A B C D)
PHASE_BAD_A="fs2:3"
PHASE_BAD_B="env2:0"
PHASE_BAD_C=""
PHASE_KEY_C=1
PHASE_BAD_D="fs2:3"
CASES_A=(
  "a0_start|0|"
  "a1_bad_image|254|-u @DATA@/bad.img"
  "a2_update|0|-a -u @DATA@/good.img"
  "a3_env|0|--serverip 10.1.2.3 -D 7"
  "a4_switch|0|-S 1"
  "a5_gate_after_set|241|--serverip 10.2.3.4 -u @DATA@/otherline.img"
)
CASES_B=(
  "b1_env_bad_env2|@SIM@|--serverip 10.9.9.9"
)
CASES_C=(
  "c0_start|0|"
  "c1_signed_tampered|236|-a -u @HOSTDATA@/signed_bad.img"
  "c1b_stream_tampered|236|-a -u @URL@/signed_bad.img"
  "c2_signed|0|-a -u @HOSTDATA@/signed.img"
)
# Installs downloaded over the loopback (upfw-fetch, busybox's httpd).
CASES_D=(
  "d0_start|0|"
  "d1_stream_bad_image|@SIM@|-a -u @URL@/bad.img"
  "d2_stream_update|0|-a -u @URL@/good.img"
)

# ---------------------------------------------------------------- tools
vm_tools

# ---------------------------------------------------------------- camera data
step "camera data"
rm -rf "$WORK"
mkdir -p "$WORK/data" "$WORK/sim" "$WORK/vm"
DATA=$WORK/data

# The key pair of the signed phase.
"$PACK" keygen "$WORK/vm" >/dev/null

# sim_root PHASE DIR: a sim camera with the VM's geometry, sizes and bad
# blocks, and the phase's key.
sim_root() {
  local bad_var=PHASE_BAD_$1 key_var=PHASE_KEY_$1 args=() i bad
  for i in "${!NAMES[@]}"; do
    [ "${BLOCKS[$i]}" -ne 0 ] && args+=(--size "${NAMES[$i]}:$((BLOCKS[i] * ERASE_SIZE))")
  done
  for bad in ${!bad_var}; do args+=(--bad "$bad"); done
  [ -n "${!key_var:-}" ] && args+=(--key "$WORK/vm.pub")
  "$SIMCAM" create "$2" --page $PAGE_SIZE/128 --chipinfo $CHIPINFO --eeprom none --no-dev-mem \
    --ai-mount "${args[@]}" >/dev/null
}

for ph in "${PHASES[@]}"; do
  sim_root "$ph" "$WORK/sim/$ph"
  cp -a "$WORK/sim/$ph" "$WORK/sim/$ph.start"
  mkdir -p "$DATA/$ph"
  for i in "${!NAMES[@]}"; do cp "$WORK/sim/$ph/dev/mtd$i" "$DATA/$ph/mtd$i.bin"; done
  v=PHASE_KEY_$ph
  [ -n "${!v:-}" ] && mkdir -p "$DATA/$ph/keys" && cp "$WORK/vm.pub" "$DATA/$ph/keys/"
done

# The sample product code carries AI type "0M", which has no bit in the AI
# mask: the image's mask must leave bit 4 clear. /tmp/ai_type says 4, so the
# AI partition is selected without a payload and is erased for real after its
# UBI device was detached.
# Payloads and images: a boot loader for the 1 GiB camera (variant 5, newer
# than the installed one, so it is written to uboot), a kernel of 37.5 pages and a file system of 11 erase
# blocks and a half, so that the padding of a short last page and the bad
# block inside fs2 both come into play.
head -c $((PAGE_SIZE * 75 / 2)) /dev/urandom >"$WORK/ker.bin"
head -c $((ERASE_SIZE * 23 / 2)) /dev/urandom >"$WORK/fs.bin"
printf '#!/bin/sh\necho camera update command\n' >"$WORK/cmd.sh"
head -c $((ERASE_SIZE / 2)) /dev/urandom >"$WORK/bld.bin"
"$PACK" -o "$DATA/good.img" --cmd "$WORK/cmd.sh" --bld "$WORK/bld.bin" --bld-version 45.7.5.2 \
  --ker "$WORK/ker.bin" --fs "$WORK/fs.bin" \
  --version 45.7.0.81 --date 2024/02/01 --ai-mask 0 >/dev/null
# An image for another product line, which the compatibility gate refuses.
"$PACK" -o "$DATA/otherline.img" --ker "$WORK/ker.bin" --fs "$WORK/fs.bin" \
  --version 46.7.0.81 --date 2024/02/01 --ai-mask 0 >/dev/null
# damaged SOURCE COPY: COPY is SOURCE with one byte of the file-system payload flipped.
damaged() {
  local fs_off byte
  fs_off=$(od -An -tu4 -j $((3 * 80)) -N4 "$1" | tr -d ' ')
  cp "$1" "$2"
  byte=$(od -An -tu1 -j $((fs_off + 100)) -N1 "$2" | tr -d ' ')
  printf "\\$(printf '%03o' $(((byte ^ 0x40) & 0xff)))" |
    dd of="$2" bs=1 seek=$((fs_off + 100)) conv=notrunc 2>/dev/null
}
damaged "$DATA/good.img" "$DATA/bad.img"
# The same image signed with vm.key, and a signed copy damaged after signing.
cp "$DATA/good.img" "$DATA/signed.img"
"$PACK" sign --key "$WORK/vm.key" "$DATA/signed.img" >/dev/null
damaged "$DATA/signed.img" "$DATA/signed_bad.img"
echo "images: $(stat -c %s "$DATA/good.img") bytes"
# The images the web server offers to the download cases.
mkdir -p "$WORK/www"
cp "$DATA"/good.img "$DATA"/bad.img "$DATA"/signed_bad.img "$WORK/www/"

# ---------------------------------------------------------------- initramfs
step "initramfs"
IR=$WORK/initramfs
vm_initramfs_base "$IR" "$VM_BUILD/bin/update" "$ROOT/tests/vm/scenario.sh" \
  flash_erase ubidetach ubiformat ubiattach ubimkvol
g++ -std=c++17 -O2 -Wall -Wextra -Werror -static -o "$IR/vm/mtd_probe" "$ROOT/tests/vm/mtd_probe.cpp"
# busybox's own shell runs its applets (reboot, ubidetach) in place of the
# programs on PATH; the camera's /bin/sh must find them on PATH as a real shell does.
cp "$(readlink -f /bin/dash)" "$IR/vm/dash"
vm_copy_libs "$IR" /bin/dash
# Kernel modules with their dependencies, in loading order (modules.list);
# nandsim is loaded by the scenario itself, with each phase's bad blocks.
vm_modules "$IR" virtio_pci virtio_blk mtd nand ubi zstd ubifs nandsim
for ph in "${PHASES[@]}"; do cp -r "$DATA/$ph" "$IR/vm/data/"; done
cp "$DATA"/good.img "$DATA"/bad.img "$DATA"/otherline.img "$IR/vm/data/"
# The signed images go to the host's data path inside the VM. The VM mounts
# a tmpfs on /tmp, which would hide a path below it in the initramfs (a
# clone under /tmp, as CI may make): the scenario copies them into place
# from /vm/hostdata after its mounts.
mkdir -p "$IR/vm/hostdata"
cp "$DATA"/signed.img "$DATA"/signed_bad.img "$IR/vm/hostdata/"
# The download cases: upfw-fetch beside `update` (the host build's, with
# the shared libraries it loads: libcurl and what it needs) and the web
# server's folder.
cp "$HOST_BUILD/bin/upfw-fetch" "$IR/usr/bin/upfw-fetch"
vm_copy_libs "$IR" "$HOST_BUILD/bin/upfw-fetch"
cp -r "$WORK/www" "$IR/vm/www"

# bad_abs PHASE: the absolute erase-block list for nandsim (the probe's block included).
bad_abs() {
  local v=PHASE_BAD_$1 bad list
  list=$(($(layout_blocks) + SPARE_BAD))
  for bad in ${!v}; do list="$list,$(($(part_start "${bad%%:*}") + ${bad##*:}))"; done
  echo "$list"
}
bad_rel() {
  local v=PHASE_BAD_$1 bad out=""
  for bad in ${!v}; do out="$out $(part_index "${bad%%:*}"):${bad##*:}"; done
  echo "${out# }"
}
vm_status() { # the expected status for the VM (a case marked @SIM@ expects the sim's)
  local want=$1 name=$2
  [ "$want" = "@SIM@" ] && want=$(cat "$WORK/sim/cases/$name/rc")
  echo "$want"
}

# ---------------------------------------------------------------- sim twins
step "the cases on the simulated camera"
# The host's twin of the VM's web server: busybox's httpd on a free port of
# the loopback; the VM serves at the same port, so URLs in the logs agree.
HTTPD_PID=
for _ in 1 2 3 4 5; do
  HTTP_PORT=$((20000 + RANDOM % 30000))
  busybox httpd -f -p 127.0.0.1:$HTTP_PORT -h "$WORK/www" &
  HTTPD_PID=$!
  sleep 0.3
  kill -0 $HTTPD_PID 2>/dev/null && break
  HTTPD_PID=
done
[ -n "$HTTPD_PID" ] || die "busybox httpd did not start on the host"
trap 'kill $HTTPD_PID 2>/dev/null || true' EXIT
URL=http://127.0.0.1:$HTTP_PORT
# sim_case PHASE NAME ARGS: runs one case on the phase's sim camera and keeps
# the same files as the VM does.
sim_case() {
  local ph=$1 name=$2 args=$3 d=$WORK/sim/cases/$2 root=$WORK/sim/$1 i rc=0
  mkdir -p "$d"
  # shellcheck disable=SC2086
  if [ -n "$args" ]; then
    args=${args//@HOSTDATA@/$DATA}
    args=${args//@URL@/$URL}
    (cd "$WORK" && UPFW_SIM_ROOT=$root "$SIM_UPDATE" ${args//@DATA@/$DATA} >"$d/stdout" 2>"$d/stderr") || rc=$?
  fi
  echo $rc >"$d/rc"
  for i in "${!NAMES[@]}"; do cp "$root/dev/mtd$i" "$d/mtd$i.bin"; done
  for f in mnt/nand/upfw.log mnt/nand/upfw_prog.log mnt/nand3/update.txt dev/shm/update; do
    [ -f "$root/$f" ] && cp "$root/$f" "$d/"
  done
  echo "sim: $name status $rc"
}
{
  for ph in "${PHASES[@]}"; do
    v=CASES_$ph[@]
    for c in "${!v}"; do
      IFS='|' read -r name want args <<<"$c"
      sim_case "$ph" "$name" "$args"
    done
  done
}
kill $HTTPD_PID 2>/dev/null || true
wait $HTTPD_PID 2>/dev/null || true
trap - EXIT

# ---------------------------------------------------------------- VM config
{
  echo "NAND_ID=$NAND_ID"
  echo "NAND_PARTS=$(IFS=,; echo "${BLOCKS[*]}")"
  echo "ERASE_SIZE=$ERASE_SIZE PAGE_SIZE=$PAGE_SIZE PAGES_PER_BLOCK=$((ERASE_SIZE / PAGE_SIZE))"
  echo "PROBE_DEV=/dev/mtd$SPARE_INDEX PROBE_BAD=$SPARE_BAD"
  echo "PHASES=\"${PHASES[*]}\""
  echo "HOSTDATA='$DATA'"
  echo "HTTP_PORT=$HTTP_PORT"
  for ph in "${PHASES[@]}"; do
    echo "${ph}_BAD_ABS=$(bad_abs "$ph")"
    echo "${ph}_BAD_REL=\"$(bad_rel "$ph")\""
    v=CASES_$ph[@]
    names=""
    for c in "${!v}"; do
      IFS='|' read -r name want args <<<"$c"
      names="$names $name"
      if [ -n "$args" ]; then
        args=${args//@HOSTDATA@/$DATA}
        args=${args//@URL@/$URL}
        echo "CASE_$name=\"$(vm_status "$want" "$name") update ${args//@DATA@//vm/data}\""
      else
        echo "CASE_$name=\"$(vm_status "$want" "$name") true\""
      fi
    done
    echo "${ph}_CASES=\"${names# }\""
  done
} >"$IR/vm/config.sh"

vm_pack_initramfs "$IR" "$WORK/initramfs.gz"
echo "initramfs: $(stat -c %s "$WORK/initramfs.gz") bytes"

# ---------------------------------------------------------------- boot
step "VM run"
# The results (a dump of every partition per case, about 12 MiB each) wait
# in a tmpfs of half the memory until the VM ends: 512 MiB holds them.
vm_boot "$WORK/initramfs.gz" "$WORK/results.img" "$WORK/console.log" "$TIMEOUT" \
  "mem=512M ubi.mtd=fs1 root=ubi0:rootfs rw"
qrc=$VM_QEMU_RC
grep -a '^vm: ' "$WORK/console.log" | tr -d '\r' || true
echo "VM run: ${VM_SECONDS} s (qemu status $qrc)"
[ $qrc -eq 0 ] || fail "qemu ended with status $qrc (see $WORK/console.log)"
tar -xf "$WORK/results.img" -C "$WORK/vm" 2>/dev/null || die "no results came back from the VM (see $WORK/console.log)"
[ -f "$WORK/vm/vm_failures" ] || die "the VM scenario did not finish (see $WORK/console.log)"
echo "$WORK/vm: $(ls "$WORK/vm" | tr '\n' ' ')"

# ---------------------------------------------------------------- checks
step "checks"
# boots_bank PHASE CASE BANK [IMAGE]: the boot loader would start BANK on a
# sim camera holding the partitions the VM left after CASE (with IMAGE: with
# that image's kernel and file system). Leaves the camera in r, the boot's
# report in out.
boots_bank() {
  local what="the old bank" img=()
  r=$(vm_root "$1" "$2")
  if [ -n "${4:-}" ]; then
    img=(--image "$4")
    what="the new bank with matching kernel and fs"
  fi
  if out=$("$SIMCAM" boot "$r" "${img[@]}" 2>&1) && echo "$out" | grep -q "^boot: bank $3"; then
    pass "$2: the boot loader would start $what"
  else
    fail "$2: the boot loader would not start bank $3: $out"
  fi
}
in_words() { local w; for w in $2; do [ "$w" = "$1" ] && return 0; done; return 1; }

# flash_diff DIR_A DIR_B BAD SKIP: names of the partitions whose dumps differ,
# bad blocks (index:block) and skipped partition indexes left out.
flash_diff() {
  local a=$1 b=$2 bad=$3 skip=$4 i blk off out=""
  for i in "${!NAMES[@]}"; do
    in_words "$i" "$skip" && continue
    for ((blk = 0; blk < BLOCKS[i]; blk++)); do
      in_words "$i:$blk" "$bad" && continue
      off=$((blk * ERASE_SIZE))
      if ! cmp -s -i $off:$off -n $ERASE_SIZE "$a/mtd$i.bin" "$b/mtd$i.bin"; then
        out="$out ${NAMES[$i]}@$blk"
        break
      fi
    done
  done
  echo "${out# }"
}

# vm_root CASE: a sim camera holding the partitions that the VM left after CASE.
vm_root() {
  local ph=$1 c=$2 d=$WORK/check/$2 i
  rm -rf "$d"
  mkdir -p "$WORK/check"
  cp -a "$WORK/sim/$ph.start" "$d"
  for i in "${!NAMES[@]}"; do cp "$WORK/vm/$c/mtd$i.bin" "$d/dev/mtd$i"; done
  echo "$d"
}

# The kernel's MTD answers: as recorded in tests/vm/probe_kernel.txt (the
# host test upfw_mtd_probe_test sets the sim's answers against that file),
# and against the sim's own for the same requests, where only the listed
# differences of tests/vm/probe_check.sh may show.
if [ -f "$WORK/vm/probe.txt" ]; then
  echo "kernel MTD answers (nandsim, /dev/mtd$SPARE_INDEX, block $SPARE_BAD bad):"
  sed 's/^/  /' "$WORK/vm/probe.txt"
  if diff -u "$ROOT/tests/vm/probe_kernel.txt" "$WORK/vm/probe.txt" >"$WORK/probe.diff"; then
    pass "probe: the kernel answers as tests/vm/probe_kernel.txt records"
  else
    fail "probe: the kernel's answers differ from tests/vm/probe_kernel.txt (see $WORK/probe.diff)"
  fi
  if out=$(bash "$ROOT/tests/vm/probe_check.sh" "$PROBE_SIM" "$WORK/vm/probe.txt" "$SPARE_BAD" "$WORK/probe"); then
    pass "probe: the sim answers as the kernel, apart from the listed differences"
  else
    fail "probe: the sim and the kernel differ otherwise than listed: $(grep '^FAIL' <<<"$out" | tr '\n' '|')"
  fi
  sed 's/^/  /' <<<"$out"
else
  fail "the kernel probe left no answers"
fi

for ph in "${PHASES[@]}"; do
  bad=$(bad_rel "$ph")
  v=CASES_$ph[@]
  for c in "${!v}"; do
    IFS='|' read -r name want args <<<"$c"
    vd=$WORK/vm/$name
    sd=$WORK/sim/cases/$name
    [ -f "$vd/rc" ] || { fail "$name: no result from the VM"; continue; }
    vrc=$(cat "$vd/rc")
    src=$(cat "$sd/rc")
    want=$(vm_status "$want" "$name")
    if [ "$vrc" = "$want" ] && [ "$src" = "$want" ]; then
      pass "$name: status $vrc on the kernel and on the sim"
    else
      fail "$name: status $vrc on the kernel, $src on the sim, expected $want"
    fi
    # The AI partition holds UBI in the VM only; it is compared nowhere.
    d=$(flash_diff "$vd" "$sd" "$bad" "$AI_INDEX")
    if [ -z "$d" ]; then
      pass "$name: every partition equals the sim camera's (bad blocks left out)"
    else
      fail "$name: partitions differ from the sim camera's: $d"
    fi
    for f in upfw_prog.log upfw.log dev_shm_update; do
      g=$f
      [ $f = dev_shm_update ] && g=update
      if [ -f "$vd/$g" ] || [ -f "$sd/$g" ]; then
        if cmp -s "$vd/$g" "$sd/$g"; then
          pass "$name: $g equals the sim camera's"
        else
          fail "$name: $g differs from the sim camera's"
        fi
      fi
    done
  done
done

# A damaged image is refused before any flash is touched.
d=$(flash_diff "$WORK/vm/a1_bad_image" "$WORK/vm/a0_start" "" "")
[ -z "$d" ] && pass "a1_bad_image: no partition changed on the kernel" ||
  fail "a1_bad_image: partitions changed: $d"

# The update from bank 1 with a bad block inside fs2.
c=$WORK/vm/a2_update
bad_line="Bad block at $(printf '%x' $((3 * ERASE_SIZE))), 1 block(s) from $(printf '%x' $((3 * ERASE_SIZE))) will be skipped"
grep -qF "$bad_line" "$c/stderr" && pass "a2_update: the bad block of fs2 was reported and skipped" ||
  fail "a2_update: no line '$bad_line' on standard error"
grep -q 'nand4' "$c/mounts" && fail "a2_update: /mnt/nand4 is still mounted" ||
  pass "a2_update: the AI file system was unmounted"
[ -s "$c/ubi" ] && grep -q ubi1 "$c/ubi" && fail "a2_update: UBI device 1 is still attached" ||
  pass "a2_update: UBI device 1 was detached"
boots_bank A a2_update 2 "$DATA/good.img"
echo "$out" | sed 's/^/  boot: /'
"$SIMCAM" env "$r" | grep -q 'ubi.mtd=fs2' && "$SIMCAM" env "$r" | grep -q 'ker2' &&
  pass "a2_update: bootargs and bootcmd name bank 2" || fail "a2_update: boot settings do not name bank 2"

if [ "$(tr -d '\377' <"$c/mtd$AI_INDEX.bin" | head -c 1 | wc -c)" -eq 0 ]; then
  pass "a2_update: the AI partition was erased after its UBI device was released"
else
  fail "a2_update: the AI partition still holds data"
fi

r=$(vm_root A a3_env)
env_out=$("$SIMCAM" env "$r")
echo "$env_out" | grep -q '^serverip=10.1.2.3$' && echo "$env_out" | grep -q '^bootdelay=7$' &&
  pass "a3_env: serverip and bootdelay read back from the kernel's partitions" ||
  fail "a3_env: serverip/bootdelay not found in: $(echo "$env_out" | head -3)"
echo "$env_out" | head -2 | sed 's/^/  env: /'

c=$WORK/vm/a4_switch
grep -q reboot "$c/reboot.log" 2>/dev/null && pass "a4_switch: reboot was asked for" ||
  fail "a4_switch: no reboot was asked for"
r=$(vm_root A a4_switch)
"$SIMCAM" env "$r" | grep -q 'ubi.mtd=fs1' && "$SIMCAM" env "$r" | grep -q 'ker1' &&
  pass "a4_switch: bootargs and bootcmd name bank 1 again" || fail "a4_switch: boot settings do not name bank 1"

# A refusal reported after an environment write-back: the kernel refuses
# MEMLOCK/MEMUNLOCK on NAND (ENOTSUPP), which the write-back ignores; the
# error text of the report must not come from them, so it is the sim's.
c=$WORK/vm/a5_gate_after_set
if diff <(sed "s#$DATA#/vm/data#g" "$WORK/sim/cases/a5_gate_after_set/stderr") "$c/stderr" >/dev/null; then
  pass "a5_gate_after_set: the refusal's report equals the sim camera's"
else
  fail "a5_gate_after_set: the refusal's report differs: $(tr '\n' '|' <"$c/stderr")"
fi

# The signed phase: a tampered signed image is refused before any flash
# access and nothing is extracted; the signed one installs and boots.
c=$WORK/vm/c1_signed_tampered
d=$(flash_diff "$c" "$WORK/vm/c0_start" "" "")
[ -z "$d" ] && pass "c1_signed_tampered: no partition changed on the kernel" ||
  fail "c1_signed_tampered: partitions changed: $d"
[ ! -f "$c/update" ] && pass "c1_signed_tampered: no update command extracted" ||
  fail "c1_signed_tampered: /dev/shm/update was extracted"
grep -qF "refused: payload changed since signing (slot fs)" "$c/stderr" &&
  pass "c1_signed_tampered: the refusal names the file system's payload" ||
  fail "c1_signed_tampered: no refusal naming slot fs: $(tr '\n' '|' <"$c/stderr")"
boots_bank C c2_signed 2 "$DATA/signed.img"

# Downloads: a signed image whose file-system byte was changed is refused
# once that payload has passed (the block came first, busybox's httpd takes
# range requests): only the other bank's kernel and file system and the
# boot environment (the bank marked incomplete) may have changed, and the
# old bank boots.
c=$WORK/vm/c1b_stream_tampered
d=$(flash_diff "$c" "$WORK/vm/c1_signed_tampered" "" "1 2 4 6 $AI_INDEX")  # ai: UBI's own writes
[ -z "$d" ] && pass "c1b_stream_tampered: no partition but ker2, fs2 and the environment changed on the kernel" ||
  fail "c1b_stream_tampered: partitions changed: $d"
grep -qF "refused: payload changed since signing (slot fs)" "$c/stderr" &&
  pass "c1b_stream_tampered: the refusal names the file system's payload" ||
  fail "c1b_stream_tampered: no refusal naming slot fs: $(tr '\n' '|' <"$c/stderr")"
boots_bank C c1b_stream_tampered 1
# A damaged image downloaded without keys fails and the old bank boots;
# the good one installs (the bad block of fs2 skipped) and boots.
[ "$(cat "$WORK/vm/d1_stream_bad_image/rc")" != 0 ] && pass "d1_stream_bad_image: refused" ||
  fail "d1_stream_bad_image: installed"
boots_bank D d1_stream_bad_image 1
c=$WORK/vm/d2_stream_update
grep -qF "$bad_line" "$c/stderr" && pass "d2_stream_update: the bad block of fs2 was reported and skipped" ||
  fail "d2_stream_update: no line '$bad_line' on standard error"
boots_bank D d2_stream_update 2 "$DATA/good.img"

r=$(vm_root B b1_env_bad_env2)
"$SIMCAM" env "$r" 2>&1 | sed 's/^/  env: /' | head -2 || true

echo
echo "VM run took ${VM_SECONDS} s; work files in $WORK"
echo "vm: $passes passed, $failures failed"
[ $failures -eq 0 ]
