// The fallback command's text: the running bank's boot arguments written
// so that the boot loader's parser sets bootargs to exactly them.
#include "bank/fallback_command.h"

#include <cstdio>
#include <cstring>

namespace {

// A character that means nothing to the boot loader's parser anywhere in a
// word.
bool plain_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-_.,/=:@%+", c) != nullptr;
}

// Plain words separated by single blanks: the parser gives them back as
// they are (an empty text included).
bool plain_words(const char *args) {
  for (const char *p = args; *p != '\0'; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == ' ' && p != args && p[1] != '\0' && p[1] != ' ') continue;
    if (!plain_char(c)) return false;
  }
  return true;
}

// What a single-quoted text must not hold, named for the message; nullptr
// when it holds none of it.
const char *unquotable(const char *args, char *name, size_t size) {
  for (const char *p = args; *p != '\0'; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\'') return "a single quote (')";
    if (c == '"') return "a double quote (\")";
    if (c == '\\') return "a backslash (\\)";
    if (c < 0x20 || c == 0x7f) {
      snprintf(name, size, "a control character (0x%02x)", c);
      return name;
    }
  }
  return nullptr;
}

}  // namespace

int fallback_command_text(const char *args, const char *cmd, char *buf, size_t size, char *why, size_t why_size) {
  if (why_size > 0) why[0] = '\0';
  if (size == 0) return -1;
  char name[40];
  int n;
  if (plain_words(args)) {
    n = snprintf(buf, size, "setenv bootargs %s; %s", args, cmd);
  } else if (const char *bad = unquotable(args, name, sizeof name)) {
    snprintf(why, why_size,
             "Boot counting: the boot arguments hold %s, which altbootcmd cannot pass to the boot loader "
             "unchanged: bank switch refused, nothing written\n",
             bad);
    return -1;
  } else {
    n = snprintf(buf, size, "setenv bootargs '%s'; %s", args, cmd);
  }
  if (n < 0 || static_cast<size_t>(n) >= size) {
    snprintf(why, why_size,
             "Boot counting: altbootcmd would be longer than %zu characters: bank switch refused, nothing written\n",
             size - 1);
    return -1;
  }
  return 0;
}
