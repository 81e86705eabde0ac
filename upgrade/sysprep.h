// System preparation around the partition writes: AI partition release and
// cache drops.
#pragma once

#include <cstdio>

int umount_ai_parts(void);
// One pass of umount_ai_parts over the mount table `table` (the text of
// /proc/mounts): for every mount directory that names nand4 or nand5,
// unmounts /mnt/nand4 and /mnt/nand5 (those that exist), counts one in
// *count and waits two seconds. 1 when such a directory was met, 0 when
// none, -1 as soon as *count passes the retry limit (15).
int umount_ai_pass(FILE *table, int *count);
int kill_ai_apps(void);
int clean_memory(void);
