// The boot loader's command parser as the sim camera runs it: commands,
// words, quotes, backslashes and variable expansion.
#include "tools/simcam/simcam_hush.h"

namespace simcam {
namespace hush {

namespace {

// Only space and tab separate words; a newline ends the command instead.
bool blank(char c) { return c == ' ' || c == '\t'; }
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Reads the text one character at a time into commands.
class reader {
 public:
  // Keeps a reference, so the text must outlive the reader.
  explicit reader(const std::string &text) : s_(text) {}

  bool run(std::vector<command> *out, std::string *error) {
    // A '#' starts a comment only outside a word, so a#b stays one word; the comment stops before
    // the newline, which then ends the command.
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (blank(c)) {
        end_word();
        i_++;
      } else if (c == ';' || c == '\n') {
        end_command();
        i_++;
      } else if (c == '#' && !in_word_) {
        while (i_ < s_.size() && s_[i_] != '\n') i_++;
      } else if (c == '\\') {
        backslash();
      } else if (c == '\'') {
        if (!single_quoted(error)) return false;
      } else if (c == '"') {
        if (!double_quoted(error)) return false;
      } else if (c == '$') {
        if (!dollar(false, error)) return false;
      } else {
        add_text(std::string(1, c), false);
        i_++;
      }
    }
    // Flushes the last command when the text has no trailing ';' or newline.
    end_command();
    *out = std::move(commands_);
    return true;
  }

 private:
  // Text joins the previous piece only when that is text of the same quotedness; in_word_ is set
  // even for empty text so "" still forms a word.
  void add_text(const std::string &t, bool quoted) {
    in_word_ = true;
    if (!word_.pieces.empty() && !word_.pieces.back().variable && word_.pieces.back().quoted == quoted)
      word_.pieces.back().text += t;
    else
      word_.pieces.push_back({false, quoted, t});
  }
  // Pushes only a started word, so a run of blanks yields no empty words.
  void end_word() {
    if (in_word_) current_.push_back(word_);
    word_ = word();
    in_word_ = false;
  }
  void end_command() {
    end_word();
    if (!current_.empty()) commands_.push_back(current_);
    current_.clear();
  }

  // Outside quotes: the next character is literal; before a line end the
  // two vanish; a backslash that ends the text stays.
  void backslash() {
    if (i_ + 1 >= s_.size()) {
      add_text("\\", true);
      i_++;
    } else if (s_[i_ + 1] == '\n') {
      i_ += 2;
    } else {
      add_text(std::string(1, s_[i_ + 1]), true);
      i_ += 2;
    }
  }

  bool single_quoted(std::string *error) {
    const size_t end = s_.find('\'', i_ + 1);
    if (end == std::string::npos) {
      *error = "unterminated '";
      return false;
    }
    // Contents are taken verbatim, with no escapes or expansion; '' gives an empty quoted piece
    // and thus an empty argument.
    add_text(s_.substr(i_ + 1, end - i_ - 1), true);
    i_ = end + 1;
    return true;
  }

  bool double_quoted(std::string *error) {
    add_text("", true);  // "" is an (empty) argument of its own
    i_++;
    while (i_ < s_.size() && s_[i_] != '"') {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char n = s_[i_ + 1];
        // E.g. "\$" gives $, "\a" keeps both characters, and backslash-newline vanishes.
        if (n == '$' || n == '"' || n == '\\' || n == '`') add_text(std::string(1, n), true);
        else if (n != '\n') add_text(std::string(1, '\\') + n, true);
        i_ += 2;
      } else if (c == '$') {
        if (!dollar(true, error)) return false;
      } else {
        add_text(std::string(1, c), true);
        i_++;
      }
    }
    if (i_ >= s_.size()) {
      *error = "unterminated \"";
      return false;
    }
    i_++;
    return true;
  }

  // At a '$': ${name}, $name, or a literal '$'.
  bool dollar(bool quoted, std::string *error) {
    // Everything up to the next '}' is taken as the name, without checking its characters.
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
      const size_t end = s_.find('}', i_ + 2);
      if (end == std::string::npos) {
        *error = "unterminated ${";
        return false;
      }
      add_variable(s_.substr(i_ + 2, end - i_ - 2), quoted);
      i_ = end + 1;
      return true;
    }
    size_t end = i_ + 1;
    if (end < s_.size() && name_start(s_[end])) {
      while (end < s_.size() && name_char(s_[end])) end++;
      add_variable(s_.substr(i_ + 1, end - i_ - 1), quoted);
      i_ = end;
      return true;
    }
    // E.g. $1 or a trailing $ stays a literal dollar.
    add_text("$", quoted);
    i_++;
    return true;
  }
  void add_variable(const std::string &name, bool quoted) {
    in_word_ = true;
    word_.pieces.push_back({true, quoted, name});
  }

  const std::string &s_;
  size_t i_ = 0;
  std::vector<command> commands_;
  command current_;
  word word_;
  bool in_word_ = false;
};

}  // namespace

bool parse(const std::string &text, std::vector<command> *out, std::string *error) {
  // Cleared first, so *out is empty whenever parsing fails.
  out->clear();
  std::vector<command> commands;
  reader r(text);
  if (!r.run(&commands, error)) return false;
  *out = std::move(commands);
  return true;
}

// Text and quoted variables append whole; unquoted values split at blanks and newlines, e.g. v="a
// b" turns word x$v into "xa" and "b".
std::vector<std::string> expand(const command &c, const lookup &get) {
  std::vector<std::string> args;
  for (const word &w : c) {
    std::string field;
    bool have = false;  // the field is an argument even when empty
    for (const piece &p : w.pieces) {
      if (!p.variable || p.quoted) {
        const char *value = p.variable ? get(p.text) : p.text.c_str();
        if (value != nullptr) field += value;
        // An unquoted variable that expands to nothing leaves have false and its word is dropped,
        // while "" or an unset quoted variable still marks the field as an argument.
        have = have || p.quoted || !field.empty();
        continue;
      }
      const char *value = get(p.text);
      for (const char *v = value ? value : ""; *v != '\0'; v++) {
        if (blank(*v) || *v == '\n') {
          if (have) args.push_back(field);
          field.clear();
          have = false;
        } else {
          field += *v;
          have = true;
        }
      }
    }
    if (have) args.push_back(field);
  }
  return args;
}

}  // namespace hush
}  // namespace simcam
