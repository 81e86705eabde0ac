#!/bin/sh
# Flash benchmark inside the VM, run by busybox's shell as on the camera. The
# chip is the kernel's NAND simulator with the camera's partitions; /proc/cmdline
# names bank 1, so every `update -u` writes ker2 and fs2. Per phase (with the
# simulator's NAND timing, then without) it runs one counted round of each
# method, then ROUNDS timed rounds alternating `update -u` and the same flash
# work done with plain tools, then the update's own shell commands once more
# alone. Every figure goes as one line into /out/bench.txt:
#   count PHASE METHOD PAGES_PROGRAMMED PAGES_READ BLOCKS_ERASED
#   round PHASE N METHOD SECONDS USER_CPU SYS_CPU STATUS      (N 0: the counted round)
#   replay PHASE KIND COMMANDS SECONDS USER_CPU SYS_CPU
# /vm/config.sh (written by bench/vm_bench.sh) gives the layout, the payload
# sizes, the rounds and each phase's nandsim timing parameters.
. /vm/config.sh
NAMES="uboot env1 env2 ker1 ker2 fs1 fs2 cfg oem rsd ai"
. /vm/flash.sh
OUT=/out
RESULT=$OUT/bench.txt
TRACE=/sys/kernel/tracing
IMAGE=/vm/data/update.img
fails=0

say() { echo "vm: $*"; }

# seconds_of 1m2.345s: the seconds of a `times` figure.
seconds_of() { echo "$1" | awk '{ split($0, a, "m"); sub("s", "", a[2]); printf "%.3f", a[1] * 60 + a[2] }'; }

# cpu_now: CPU is set to the user and system CPU seconds of every child
# waited for so far (`times` run by this shell itself, not by a subshell).
cpu_now() {
  times >/tmp/times
  set -- $(tail -n 1 /tmp/times)
  CPU="$(seconds_of "$1") $(seconds_of "$2")"
}

# Page programs, page reads and block erases are counted by kernel probes on
# the NAND layer's page and erase functions (nandsim uses software ECC, so
# every page goes through the software-ECC page functions). The probes are on
# in the counted rounds only; tracing itself stays off, so they only count.
probes_init() {
  mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
  mount -t tracefs tracefs $TRACE 2>/dev/null
  echo 0 >$TRACE/tracing_on
  echo 'p:upfw_prog nand:nand_write_page_swecc' >$TRACE/kprobe_events &&
    echo 'p:upfw_read nand:nand_read_page_swecc' >>$TRACE/kprobe_events &&
    echo 'p:upfw_erase nand:nand_erase_op' >>$TRACE/kprobe_events || say "kernel probes not available"
}
probes() { echo "$1" >$TRACE/events/kprobes/enable 2>/dev/null; }
probe_hits() { awk -v p="$1" '$1 == p { n = $2 } END { print n + 0 }' $TRACE/kprobe_profile 2>/dev/null </dev/null; }
flash_counters() { echo "$(probe_hits upfw_prog) $(probe_hits upfw_read) $(probe_hits upfw_erase)"; }

# put_part INDEX: the partition's starting contents (made on the host).
put_part() {
  dd if=/vm/data/mtd$1.bin of=/dev/mtd$1 bs=$PAGE_SIZE conv=notrunc 2>/dev/null
}

# setup: the camera's boot loader, environments and small partitions on the
# fresh chip and its tmpfs folders; AI type 0, which the image's AI mask
# names, so only the kernel and the file system are written.
setup() {
  for i in $DATA_PARTS; do put_part $i; done
  mkdir -p /mnt/nand /mnt/nand2 /mnt/nand3 /mnt/nand4 /mnt/nand5 /dev/shm
  for m in /mnt/nand /mnt/nand2 /mnt/nand3 /dev/shm; do
    grep -q " $m " /proc/mounts || mount -t tmpfs tmpfs $m
  done
  echo 0 >/tmp/ai_type
}

# The update's shell commands are written to /tmp/shell.log while a logging
# /bin/sh stands in for busybox's.
shell_log() {
  rm -f /bin/sh
  if [ "$1" = on ]; then
    printf '#!/bin/busybox sh\necho "$2" >>/tmp/shell.log\nexec /bin/busybox sh "$@"\n' >/bin/sh
    chmod 755 /bin/sh
  else
    ln -s busybox /bin/sh
  fi
}

# round_line T0 T1 CPU0 CPU1 STATUS: LINE is set to SECONDS USER SYS STATUS.
round_line() {
  LINE=$(echo "$*" | awk '{ printf "%.3f %.3f %.3f %d", $2 - $1, $5 - $3, $6 - $4, $7 }')
}

# update_round: one `update -u` on the starting environments (the kernel
# still runs bank 1, so the bank switch of a round before is undone first,
# outside the timing); sets LINE.
update_round() {
  for i in $ENV_PARTS; do
    flash_erase -q /dev/mtd$i 0 0 && put_part $i
  done
  cpu_now
  c0=$CPU
  t0=$EPOCHREALTIME
  update -u $IMAGE >/tmp/update.out 2>&1
  rc=$?
  t1=$EPOCHREALTIME
  cpu_now
  [ $rc -eq 0 ] || tail -n 5 /tmp/update.out | sed 's/^/vm:   update: /'
  round_line "$t0 $t1 $c0 $CPU $rc"
}

# plain_round: the same flash work with plain tools: erase both partitions,
# write each payload a page per call, read the same length back and check its
# CRC-32; sets LINE (status 1: the read-back did not match).
plain_round() {
  cpu_now
  c0=$CPU
  t0=$EPOCHREALTIME
  flash_erase $KER_DEV 0 0 >/tmp/plain.out 2>&1 &&
    flash_erase $FS_DEV 0 0 >>/tmp/plain.out 2>&1 &&
    dd if=/vm/data/ker.bin of=$KER_DEV bs=$PAGE_SIZE conv=notrunc 2>>/tmp/plain.out &&
    dd if=/vm/data/fs.bin of=$FS_DEV bs=$PAGE_SIZE conv=notrunc 2>>/tmp/plain.out &&
    k=$(dd if=$KER_DEV bs=$PAGE_SIZE count=$KER_PAGES 2>/dev/null | crc32) &&
    f=$(dd if=$FS_DEV bs=$PAGE_SIZE count=$FS_PAGES 2>/dev/null | crc32)
  rc=$?
  t1=$EPOCHREALTIME
  cpu_now
  [ $rc -eq 0 ] && { [ "$k" = "$KER_CRC" ] && [ "$f" = "$FS_CRC" ] || rc=1; }
  [ $rc -eq 0 ] || say "plain tools failed ($rc): $(tail -n 3 /tmp/plain.out)"
  round_line "$t0 $t1 $c0 $CPU $rc"
}

# run_round PHASE N METHOD: one round, written to the result (N 0: counted).
run_round() {
  "${3}_round"
  echo "round $1 $2 $3 $LINE" >>$RESULT
  say "round $1 $2 $3 $LINE"
  [ "${LINE##* }" = 0 ] || fails=$((fails + 1))
}

# counted PHASE METHOD: one round with the probes on; its flash operations.
counted() {
  probes 1
  set -- "$1" "$2" $(flash_counters)
  run_round "$1" 0 "$2"
  set -- "$1" "$2" "$3" "$4" "$5" $(flash_counters)
  probes 0
  echo "count $1 $2 $(($6 - $3)) $(($7 - $4)) $(($8 - $5))" >>$RESULT
}

# replay PHASE: the shell commands of the counted update, alone and in order,
# through busybox's shell as the tool starts them; flash_erase apart.
replay() {
  for kind in flash_erase other; do
    n=0
    cpu_now
    c0=$CPU
    t0=$EPOCHREALTIME
    while IFS= read -r c; do
      [ -n "$c" ] || continue
      case $c in *flash_erase*) k=flash_erase ;; *) k=other ;; esac
      [ $k = $kind ] || continue
      /bin/sh -c "$c" >/dev/null 2>&1
      n=$((n + 1))
    done </tmp/shell.log
    t1=$EPOCHREALTIME
    cpu_now
    echo "$t0 $t1 $c0 $CPU" | awk -v p="$1" -v k=$kind -v n=$n \
      '{ printf "replay %s %s %d %.3f %.3f %.3f\n", p, k, n, $2 - $1, $5 - $3, $6 - $4 }' >>$RESULT
  done
}

rm -f /dev/mem # keep the PHY probe away from the VM's own memory
probes_init
for phase in $PHASES; do
  eval "params=\"\$${phase}_NANDSIM\""
  say "phase $phase: nandsim $params"
  # shellcheck disable=SC2086
  load_flash "" $params || { say "FAIL phase $phase: nandsim did not load"; fails=$((fails + 1)); continue; }
  setup
  KER_CRC=$(crc32 </vm/data/ker.bin)
  FS_CRC=$(crc32 </vm/data/fs.bin)
  rm -f /tmp/shell.log
  shell_log on
  counted $phase update
  shell_log off
  counted $phase plain
  r=1
  while [ $r -le $ROUNDS ]; do
    run_round $phase $r update
    run_round $phase $r plain
    r=$((r + 1))
  done
  replay $phase
  cp /tmp/shell.log $OUT/shell-$phase.log
  cp /tmp/update.out $OUT/update-$phase.out
done
umount /proc/mtd 2>/dev/null
echo $fails >$OUT/vm_failures
say "done, $fails failure(s)"
