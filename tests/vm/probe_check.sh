#!/usr/bin/env bash
# The kernel's MTD answers against the simulated camera's: the probe
# (tests/vm/mtd_probe.cpp, built for the host as upfw-mtd-probe) asks a sim
# device of the kernel's geometry the same questions that the VM asked
# nandsim, and every answer must agree, except the differences listed below,
# which must show exactly as listed. A new difference, an answer missing on
# one side or a listed difference that no longer shows fails the check.
#
#   probe_check.sh PROBE KERNEL_ANSWERS BAD_BLOCK_INDEX WORK_DIR
#
# KERNEL_ANSWERS: the probe's output on the kernel (the VM's probe.txt, or
# tests/vm/probe_kernel.txt, the answers recorded from it). Prints PASS/FAIL
# lines; exits nonzero on any failure.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: probe_check.sh PROBE KERNEL_ANSWERS BAD_BLOCK_INDEX WORK_DIR" >&2; exit 2; }
probe=$1 kernel=$2 bad=$3 work=$4

# Where the sim answers otherwise than the kernel on purpose (docs/sim.md,
# "Where the sim differs from the kernel"): KEY|KERNEL|SIM.
EXPECTED=(
  # The kernel's NAND layer takes writes on subpage boundaries (nandsim's
  # chip has 512-byte subpages) and pads the page; the sim takes whole
  # pages only.
  "write_unaligned_start|rc=2048 errno=0(0)|rc=-1 errno=EINVAL(22)"
  "write_half_page|rc=1024 errno=0(0)|rc=-1 errno=EINVAL(22)"
  # The kernel's NAND layer does not look at bad-block marks on a write;
  # the sim refuses a write into a bad block, which then reads as it was.
  "write_bad_block|rc=2048 errno=0(0)|rc=-1 errno=EIO(5)"
  "read_bad_block_first_byte|0xa5|0xff"
  # NAND without locking answers ENOTSUPP; the sim has no write protection
  # and lets both succeed.
  "unlock|rc=-1 errno=ENOTSUPP(524)|rc=0 errno=0(0)"
  "lock|rc=-1 errno=ENOTSUPP(524)|rc=0 errno=0(0)"
)

fails=0
pass() { echo "PASS probe: $*"; }
fail() { echo "FAIL probe: $*"; fails=$((fails + 1)); }

# load ARRAY KEYS FILE: the probe's answers in FILE into the associative
# ARRAY by key and the keys in order into KEYS ("getinfo" -> "type=4
# size=...", "badblock_bad" -> "rc=1 errno=0(0)",
# "read_page_written_twice_first_byte" -> "0x00").
load() {
  local -n into=$1 keys=$2
  local line
  while IFS= read -r line; do
    [[ $line =~ ^probe\ ([a-z_]+)[\ =](.*)$ ]] || continue
    into[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    keys+=("${BASH_REMATCH[1]}")
  done <"$3"
}
declare -A K S
kernel_keys=() sim_keys=()
load K kernel_keys "$kernel"

# The sim device: the kernel's geometry, NAND, the same bad block.
geom=${K[getinfo]:-}
[ -n "$geom" ] || { fail "no getinfo line in $kernel"; exit 1; }
field() { [[ $geom =~ (^|\ )$1=([0-9]+) ]] && echo "${BASH_REMATCH[2]}"; }
root=$work/root
rm -rf "$root"
mkdir -p "$work" "$root/dev" "$root/sys/class/mtd/mtd0"
# Erased where the probe writes and reads (the blocks up to the bad one),
# as nandsim's chip starts; the rest only gives the device its size.
head -c $(((bad + 1) * $(field erasesize))) /dev/zero | tr '\0' '\377' >"$root/dev/mtd0"
truncate -s "$(field size)" "$root/dev/mtd0"
echo nand >"$root/sys/class/mtd/mtd0/type"
for f in erasesize writesize oobsize; do field $f >"$root/sys/class/mtd/mtd0/$f"; done
echo "$bad" >"$root/sys/class/mtd/mtd0/sim_bad_blocks"
UPFW_SIM_ROOT=$root "$probe" /dev/mtd0 "$bad" >"$work/sim.txt" 2>&1 || { fail "the probe failed on the sim"; cat "$work/sim.txt"; exit 1; }
rm -rf "$root"
load S sim_keys "$work/sim.txt"

declare -A listed
for e in "${EXPECTED[@]}"; do listed[${e%%|*}]=$e; done
for key in "${kernel_keys[@]}"; do
  [ -n "${S[$key]+set}" ] || fail "$key: the kernel answers '${K[$key]}', the sim nothing"
done
for key in "${sim_keys[@]}"; do
  sim_answer=${S[$key]}
  [ -n "${K[$key]+set}" ] || { fail "$key: the sim answers '$sim_answer', the kernel nothing"; continue; }
  kernel_answer=${K[$key]}
  if [ -z "${listed[$key]:-}" ]; then
    if [ "$kernel_answer" = "$sim_answer" ]; then
      pass "$key: $sim_answer on both"
    else
      fail "$key: the kernel answers '$kernel_answer', the sim '$sim_answer' (a difference not in the list)"
    fi
  else
    IFS='|' read -r _ want_kernel want_sim <<<"${listed[$key]}"
    if [ "$kernel_answer" = "$want_kernel" ] && [ "$sim_answer" = "$want_sim" ]; then
      pass "$key: the kernel answers '$kernel_answer', the sim '$sim_answer', as listed"
    else
      fail "$key: the kernel answers '$kernel_answer', the sim '$sim_answer'; listed: '$want_kernel' and '$want_sim'"
    fi
  fi
done
for key in "${!listed[@]}"; do
  [ -n "${S[$key]+set}" ] || fail "$key: listed as a difference, but the sim gives no answer"
done
echo "probe: $fails failed"
[ $fails -eq 0 ]
