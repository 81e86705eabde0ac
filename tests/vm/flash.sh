# Loading of the kernel's NAND simulator inside the VM, shared by the camera
# scenarios and the flash benchmark. Sourced; needs NAND_ID, NAND_PARTS and
# NAMES (the camera's partition names in MTD order).

# load_flash BAD_ABSOLUTE [NANDSIM_PARAMETER...]: (re)creates the NAND chip
# with the camera layout, the given bad erase blocks (none when empty) and
# further nandsim parameters, and lays a /proc/mtd with the camera's names
# (and the kernel's numbers and sizes) over the kernel's one.
load_flash() {
  bad_param=""
  [ -n "$1" ] && bad_param="badblocks=$1"
  shift
  umount /proc/mtd 2>/dev/null
  rmmod nandsim 2>/dev/null
  insmod /modules/nandsim.ko id_bytes=$NAND_ID parts=$NAND_PARTS $bad_param "$@" || return 1
  i=0
  sedprog=""
  for n in $NAMES; do
    sedprog="$sedprog;s/\"NAND simulator partition $i\"/\"$n\"/"
    i=$((i + 1))
  done
  sed -e "$sedprog" -e '/NAND simulator/d' /proc/mtd >/run/mtd
  mount --bind /run/mtd /proc/mtd
}
