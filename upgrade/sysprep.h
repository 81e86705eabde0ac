// System preparation around the partition writes: AI partition release and
// cache drops.
#pragma once

int umount_ai_parts(void);
int kill_ai_apps(void);
int clean_memory(void);
