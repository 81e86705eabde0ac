// Making a folder with every missing folder above it, as `mkdir -p` does.
#pragma once
#include <cstddef>

// Makes `path` and the folders above it that are missing (mode 0755);
// folders that exist already are fine. 0, or -1 with errno set and, when
// `failed` is given, the folder that could not be made in failed[size].
int make_folders(const char *path, char *failed, size_t size);
