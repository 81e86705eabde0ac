#!/bin/busybox sh
# First process of the test VM: mounts the kernel file systems, loads the
# drivers (result disk, MTD, UBI, ubifs), runs /vm/scenario.sh (the camera
# scenarios or the flash benchmark) and writes every
# result file as one tar archive onto the result disk (/dev/vda), then powers
# the VM off.
/bin/busybox --install -s /bin
# The flash programs are the real ones from /usr/sbin, not busybox's own.
rm -f /bin/ubi* /bin/flash*
# A plain shell where the scenario brings one (/vm/dash): busybox's own would
# run its applets instead of the programs on PATH.
if [ -f /vm/dash ]; then
  rm -f /bin/sh
  cp /vm/dash /bin/sh
fi
# reboot only records that it was asked for: the scenarios go on after it.
rm -f /bin/reboot
cp /vm/reboot /bin/reboot
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /out /run
mount -t tmpfs tmp /tmp
mount -t tmpfs out /out
mount -t tmpfs run /run

while read -r m; do
  insmod /modules/$m.ko || echo "vm: insmod $m failed"
done </modules/modules.list

echo "vm: kernel $(uname -r), cmdline: $(cat /proc/cmdline)"
/bin/sh /vm/scenario.sh 2>&1 | tee /out/console.log

i=0
while [ ! -b /dev/vda ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
if [ -b /dev/vda ]; then
  (cd /out && tar -cf /dev/vda .) && echo "vm: results written"
else
  echo "vm: no result disk"
fi
sync
poweroff -f
echo o > /proc/sysrq-trigger
