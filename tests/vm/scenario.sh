#!/bin/sh
# Camera scenarios inside the test VM. The flash is the kernel's own NAND
# simulator (nandsim), cut into the camera's partitions; the device build of
# `update` runs against it as on the camera. Every case leaves its exit
# status, console text, logs and a dump of all eleven partitions in
# /out/<case>/ for the checks on the host. /vm/config.sh (written by run.sh)
# gives the layout, the bad blocks of each phase and the cases.
. /vm/config.sh
OUT=/out
NAMES="uboot env1 env2 ker1 ker2 fs1 fs2 cfg oem rsd ai"
. /vm/flash.sh
fails=0
# The signed images at the host's data path (see run.sh), after /tmp is mounted.
mkdir -p "$HOSTDATA" && cp /vm/hostdata/* "$HOSTDATA/"

say() { echo "vm: $*"; }

# in_list WORD LIST: true when WORD is one of the blank-separated LIST.
in_list() {
  for w in $2; do [ "$w" = "$1" ] && return 0; done
  return 1
}

# setup PHASE BAD_RELATIVE: erases every partition and writes the camera's
# starting contents (made on the host) into the good blocks, whole pages only;
# formats the AI partition with UBI and mounts it at /mnt/nand4; stores the
# phase's public keys (/vm/data/PHASE/keys) in /etc/upfw/keys.
setup() {
  phase=$1
  bad="$2"
  i=0
  for n in $NAMES; do
    dev=/dev/mtd$i
    flash_erase -q $dev 0 0 || say "setup: erase $dev failed"
    img=/vm/data/$phase/mtd$i.bin
    if [ -f $img ] && [ $n != ai ]; then
      blocks=$(($(wc -c <$img) / ERASE_SIZE))
      b=0
      while [ $b -lt $blocks ]; do
        if ! in_list "$i:$b" "$bad"; then
          dd if=$img of=$dev bs=$PAGE_SIZE skip=$((b * PAGES_PER_BLOCK)) seek=$((b * PAGES_PER_BLOCK)) \
            count=$PAGES_PER_BLOCK conv=notrunc 2>/dev/null || say "setup: write $dev block $b failed"
        fi
        b=$((b + 1))
      done
    fi
    i=$((i + 1))
  done
  mkdir -p /mnt/nand /mnt/nand2 /mnt/nand3 /mnt/nand4 /mnt/nand5 /dev/shm /opt/app/libs
  for m in /mnt/nand /mnt/nand2 /mnt/nand3 /dev/shm; do
    grep -q " $m " /proc/mounts || mount -t tmpfs tmpfs $m
  done
  rm -f /mnt/nand/* /mnt/nand3/* /dev/shm/*
  # The camera's key store: the phase's public keys, or none.
  rm -rf /etc/upfw/keys
  if [ -d /vm/data/$phase/keys ]; then
    mkdir -p /etc/upfw
    cp -r /vm/data/$phase/keys /etc/upfw/keys
  fi
  echo 4 >/tmp/ai_type
  ubiformat /dev/mtd10 -y -q && ubiattach /dev/ubi_ctrl -m 10 -d 1 -b 1 >/dev/null &&
    ubimkvol /dev/ubi1 -N ai -m >/dev/null && mount -t ubifs ubi1:ai /mnt/nand4 ||
    say "setup: AI partition not mounted"
}

# case_run NAME EXPECTED_STATUS COMMAND...: runs one command of the camera and
# keeps everything it changed.
case_run() {
  name=$1
  want=$2
  shift 2
  d=$OUT/$name
  mkdir -p $d
  echo "$*" >$d/command
  t0=$(date +%s)
  "$@" >$d/stdout 2>$d/stderr
  rc=$?
  echo $rc >$d/rc
  i=0
  for n in $NAMES; do
    dd if=/dev/mtd$i of=$d/mtd$i.bin bs=$ERASE_SIZE 2>/dev/null
    i=$((i + 1))
  done
  for f in /mnt/nand/upfw.log /mnt/nand/upfw_prog.log /mnt/nand3/update.txt /dev/shm/update /tmp/reboot.log; do
    [ -f $f ] && cp $f $d/
  done
  rm -f /tmp/reboot.log
  cat /proc/mounts >$d/mounts
  ls /sys/class/ubi >$d/ubi 2>/dev/null
  if [ "$rc" = "$want" ]; then
    say "PASS $name (status $rc, $(($(date +%s) - t0)) s)"
  else
    say "FAIL $name: status $rc, expected $want"
    sed 's/^/vm:   stderr: /' $d/stderr | tail -n 15
    fails=$((fails + 1))
  fi
}

rm -f /dev/mem # keep the PHY probe away from the VM's own memory

# The web server of the download cases: busybox's httpd on the VM's own
# loopback, at the port the host's twin used.
ifconfig lo 127.0.0.1 up
busybox httpd -p 127.0.0.1:$HTTP_PORT -h /vm/www || say "FAIL httpd did not start"

for phase in $PHASES; do
  eval "bad_abs=\$${phase}_BAD_ABS bad_rel=\"\$${phase}_BAD_REL\" cases=\"\$${phase}_CASES\""
  say "phase $phase: bad blocks $bad_abs"
  load_flash "$bad_abs" || { say "FAIL phase $phase: nandsim did not load"; fails=$((fails + 1)); continue; }
  if [ "$phase" = A ] && [ -x /vm/mtd_probe ]; then
    /vm/mtd_probe $PROBE_DEV $PROBE_BAD >$OUT/probe.txt 2>&1
  fi
  setup $phase "$bad_rel"
  for c in $cases; do
    eval "set -- \$CASE_$c"
    case_run "$c" "$@"
  done
  umount /mnt/nand4 2>/dev/null
  ubidetach -d 1 /dev/ubi_ctrl >/dev/null 2>&1
done
umount /proc/mtd 2>/dev/null
echo $fails >$OUT/vm_failures
say "done, $fails failure(s)"
