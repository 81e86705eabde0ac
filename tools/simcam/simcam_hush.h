// The sim camera's boot-loader command parser: reads a command text
// (bootcmd, altbootcmd, a variable given to "run") the way U-Boot's hush
// parser reads it. Private to tools/simcam.
//
// - ';' and the line end separate commands; blanks (space, tab) separate
//   words, runs of them count as one;
// - '...' keeps everything up to the next single quote literal;
// - "..." groups words and expands variables; inside, a backslash escapes
//   '$', '"', '\' and '`' (any other backslash stays);
// - outside quotes a backslash makes the next character literal ('\;',
//   '\$', '\'', '\"', '\ ', '\#', '\\'); a backslash before a line end
//   joins the lines;
// - $name and ${name} expand a variable (name: letters, digits, '_', not
//   starting with a digit; an unset variable expands to nothing); a '$'
//   before anything else is literal;
// - '#' at the start of a word starts a comment up to the line end;
// - quotes are removed; an unquoted expansion is split into words at
//   blanks, and never read again for ';', quotes or '$' (U-Boot does not
//   document either; the tool's own fallback command relies on neither).
//
// An unterminated quote or "${" is a syntax error: the text runs no command.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace simcam {
namespace hush {

// One piece of a word: text, or the name of a variable to expand.
struct piece {
  bool variable;
  bool quoted;       // inside "..." or '...': not split into words
  std::string text;  // the text, or the variable's name
};

struct word {
  std::vector<piece> pieces;
};

// One command: its words as written, expanded when it runs.
using command = std::vector<word>;

// Parses `text` into its commands (empty ones dropped). false with the
// reason in *error on a syntax error; *out is then empty.
bool parse(const std::string &text, std::vector<command> *out, std::string *error);

// A variable's value, or nullptr when unset.
using lookup = std::function<const char *(const std::string &name)>;

// The arguments of one command: its words with variables expanded (at the
// time it runs: a setenv before it counts), quotes removed and unquoted
// expansions split into words. A word that expands to nothing unquoted is
// dropped; '' stays an empty argument.
std::vector<std::string> expand(const command &c, const lookup &get);

}  // namespace hush
}  // namespace simcam
