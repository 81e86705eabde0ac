// The sim boot loader's command parser: commands and their arguments as
// U-Boot's parser gives them, for separators, quotes, backslashes and
// variables.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tools/simcam/simcam_hush.h"

namespace {

using simcam::hush::command;

// Every command of `text` expanded one after another, its arguments joined
// by '|' and the commands by " / " (a setenv changes the variables for the
// commands after it); "error: ..." for a syntax error.
std::string run(const std::string &text) {
  std::map<std::string, std::string> vars = {{"a", "A"}, {"addr", "0x42000000"}, {"two", "x  y"}, {"b_1", "B"}};
  std::vector<command> commands;
  std::string error;
  if (!simcam::hush::parse(text, &commands, &error)) return "error: " + error;
  const simcam::hush::lookup get = [&vars](const std::string &name) -> const char * {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  std::string out;
  for (const command &c : commands) {
    const std::vector<std::string> args = simcam::hush::expand(c, get);
    if (args.size() >= 3 && args[0] == "setenv") vars[args[1]] = args[2];
    std::string line;
    for (size_t i = 0; i < args.size(); i++) line += (i ? "|" : "") + args[i];
    out += (out.empty() ? "" : " / ") + line;
  }
  return out;
}

TEST(Hush, CommandsAndArguments) {
  struct row {
    const char *text, *want;
  } rows[] = {
      // separators and blanks
      {"nand read 0x42000000 ker1 0x400000; bootm 0x42000000", "nand|read|0x42000000|ker1|0x400000 / bootm|0x42000000"},
      {"  a \t b  ;;  ; c\nd", "a|b / c / d"},
      {"", ""},
      // single quotes: literal, blanks and ';' and '$' kept, quotes removed
      {"setenv bootargs 'x=1;y=2 $a ${a}  z'", "setenv|bootargs|x=1;y=2 $a ${a}  z"},
      {"echo 'a\\b' '\"'", "echo|a\\b|\""},
      {"echo '' x", "echo||x"},
      {"echo a'b c'd", "echo|ab cd"},
      // double quotes: grouped, variables expanded, \$ \" \\ escaped
      {"echo \"$a ${a};x\" \"\"", "echo|A A;x|"},
      {"echo \"\\$a \\\" \\\\ \\x\"", "echo|$a \" \\ \\x"},
      {"echo \"$two\"", "echo|x  y"},
      // backslash outside quotes: the next character is literal
      {"echo \\$a \\; \\' \\\" a\\ b \\# \\\\", "echo|$a|;|'|\"|a b|#|\\"},
      {"echo a\\\nb", "echo|ab"},
      {"echo a\\", "echo|a\\"},
      // variables: both forms, unset ones vanish, unquoted values split
      {"echo $a${a}$b_1 ${b_1}x $nope ${nope} end", "echo|AAB|Bx|end"},
      {"echo $two", "echo|x|y"},
      {"echo $ $1 a$", "echo|$|$1|a$"},
      {"setenv a new; echo $a", "setenv|a|new / echo|new"},
      // an expansion is not read again for ';' or quotes
      {"setenv v 'p;q'; echo $v", "setenv|v|p;q / echo|p;q"},
      {"setenv v \"'s'\"; echo $v", "setenv|v|'s' / echo|'s'"},
      // comments start only at a word's start
      {"echo a#b # comment; not run\necho c", "echo|a#b / echo|c"},
      // syntax errors run nothing
      {"echo a; setenv bootargs 'open", "error: unterminated '"},
      {"echo \"open", "error: unterminated \""},
      {"echo ${open", "error: unterminated ${"},
  };
  for (const row &w : rows) EXPECT_EQ(w.want, run(w.text)) << w.text;
}

}  // namespace
