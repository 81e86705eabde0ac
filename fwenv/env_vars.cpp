// Variable access on the loaded store: lookup, print and set. Every entry
// is "name=value" with its NUL inside the data area; the list ends with an
// empty string. A set removes the old entry, appends the new one and
// rewrites both copies on flash.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crc32.h"
#include "common/le.h"
#include "fwenv/fwenv.h"
#include "fwenv/fwenv_internal.h"

const char *env_match(const char *name, const char *entry) {
  while (*name == *entry) {
    if (*name == '=') return entry + 1;
    if (*name == '\0') return nullptr;  // entry has no "=": not a variable
    name++;
    entry++;
  }
  if (*name == '\0' && *entry == '=') return entry + 1;
  return nullptr;
}

// Length of the entry at `pos` (without its NUL), or -1 after the message
// when its NUL does not lie inside the data area.
static long env_entry_length(const char *data, size_t pos, size_t size) {
  const void *nul = memchr(data + pos, '\0', size - pos);
  if (nul == nullptr) {
    fprintf(stderr, "## Error: environment not terminated\n");
    return -1;
  }
  return (long)((const char *)nul - (data + pos));
}

const char *hs_getenv(const char *name) {
  if (!env_store.loaded || name == nullptr) return nullptr;
  const char *data = env_store.data;
  const size_t size = env_data_size();
  size_t pos = 0;
  while (pos < size && data[pos] != '\0') {
    const long len = env_entry_length(data, pos, size);
    if (len < 0) return nullptr;
    const char *value = env_match(name, data + pos);
    if (value != nullptr) return value;
    pos += (size_t)len + 1;
  }
  return nullptr;
}

int hs_printenv(void) {
  if (!env_store.loaded) {
    fprintf(stderr, "Error: no environment loaded\n");
    return -1;
  }
  const char *data = env_store.data;
  const size_t size = env_data_size();
  size_t pos = 0;
  while (pos < size && data[pos] != '\0') {
    const long len = env_entry_length(data, pos, size);
    if (len < 0) return -1;
    printf("%s\n", data + pos);
    pos += (size_t)len + 1;
  }
  return 0;
}

// Sets name=value in the data area data[size]: removes the first entry of
// the variable, appends the new one and ends the list after it (a nullptr
// value only removes it). The whole
// list is checked first, so a refused set (unterminated entry, no room)
// leaves the area exactly as it was. 0, or -1 after the message.
static int env_edit(char *data, size_t size, const char *name, const char *value) {
  size_t pos = 0, found = size, found_len = 0;
  while (pos < size && data[pos] != '\0') {
    const long len = env_entry_length(data, pos, size);
    if (len < 0) return -1;
    if (found == size && env_match(name, data + pos) != nullptr) {
      found = pos;
      found_len = (size_t)len + 1;
    }
    pos += (size_t)len + 1;
  }
  const size_t end = pos;  // where the terminating empty string stands
  if (value == nullptr) {
    if (found == size) return 0;
    memmove(data + found, data + found + found_len, end - found - found_len);
    memset(data + end - found_len, 0, found_len);
    return 0;
  }
  const size_t place = found == size ? end : end - found_len;
  const size_t name_len = strlen(name), value_len = strlen(value);
  // The name, "=", the value, the entry's NUL and the list's closing NUL.
  const size_t need = name_len + value_len + 3;
  if (need > size - place) {
    fprintf(stderr, "Error: environment overflow, \"%s\" deleted\n", name);
    return -1;
  }
  if (found != size) memmove(data + found, data + found + found_len, end - found - found_len);
  char *p = data + place;
  memcpy(p, name, name_len);
  p[name_len] = '=';
  memcpy(p + name_len + 1, value, value_len);
  p[name_len + 1 + value_len] = '\0';
  p[name_len + 2 + value_len] = '\0';
  return 0;
}

// Refuses a change to a store that no successful load produced.
static int env_check_loaded(void) {
  if (env_store.loaded) return 0;
  fprintf(stderr, "Error: environment not loaded, nothing written\n");
  return -1;
}

// Seals the image with the data area's CRC and writes it to flash with
// `write` (both copies, or the boot loader's save of one).
static int env_commit(int (*write)(void)) {
  le32_put(env_store.crc_field, crc32(0, env_store.data, env_data_size()));
  if (write() != 0) {
    fprintf(stderr, "Error: can't write fw_env to flash\n");
    return -1;
  }
  env_store.defaulted = 0;  // what the store holds is on flash now
  return 0;
}

// One variable set, then written to flash with `write`.
static int env_set_one(const char *name, const char *value, int (*write)(void)) {
  if (env_check_loaded() != 0) return -1;
  if (name == nullptr || value == nullptr) return -1;
  if (env_edit(env_store.data, env_data_size(), name, value) != 0) return -1;
  return env_commit(write);
}

int hs_setenv(const char *name, const char *value) { return env_set_one(name, value, env_write_back); }

int hs_setenv_many(const char *const names[], const char *const values[], int n) {
  if (env_check_loaded() != 0) return -1;
  if (names == nullptr || values == nullptr || n < 1) return -1;
  for (int i = 0; i < n; i++)
    if (names[i] == nullptr) return -1;
  const size_t size = env_data_size();
  // A later edit may still be refused after earlier ones have changed the
  // area: keep the area as loaded to put back then.
  char *saved = (char *)malloc(size);
  if (saved == nullptr) {
    fprintf(stderr, "Cannot malloc %u bytes: %s\n", (unsigned)size, strerror(errno));
    return -1;
  }
  memcpy(saved, env_store.data, size);
  int rc = 0;
  for (int i = 0; i < n && rc == 0; i++) rc = env_edit(env_store.data, size, names[i], values[i]);
  if (rc != 0) memcpy(env_store.data, saved, size);
  free(saved);
  if (rc != 0) return -1;
  return env_commit(env_write_back);
}

int hs_setenv2(const char *name1, const char *value1, const char *name2, const char *value2) {
  const char *const names[] = {name1, name2};
  const char *const values[] = {value1, value2};
  return hs_setenv_many(names, values, 2);
}

int hs_setenv_alternate(const char *name, const char *value) {
  return env_set_one(name, value, env_write_alternate);
}
