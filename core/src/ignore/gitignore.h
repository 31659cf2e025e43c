// A matcher of gitignore-syntax lines, rooted at one folder and asked about rels.
//
// Lines follow gitignore(5): "#" comments and blank lines, trailing blanks dropped
// unless escaped with "\", "!" to re-include, a trailing "/" for folders only, a "/"
// at the start or inside a line anchoring it at the root (otherwise the line matches
// the last component at any depth), and the wildcards "*", "?", "[...]" (ranges, "!"
// or "^" negation, [:class:] names) and "**" ("**/" any folders, "/**" everything
// inside). Matching is case-sensitive and works on Unicode characters: "?" takes one
// character, not one byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/error.h"

namespace zorv {

enum class GitignoreMatch {
  None,       // no line matches
  Ignore,     // the last matching line ignores the item
  Whitelist,  // the last matching line is a "!" line
};

class GitignoreMatcher {
 public:
  // Compiles one line and appends it. A line that is no valid pattern (an unclosed
  // "[", an unknown [:class:], a trailing lone "\", a NUL byte) is refused with an
  // error and leaves the matcher as it was. Comments and blank lines add nothing.
  Result<void> add_line(std::string_view line);

  // What the last matching line says about `rel` ("/"-separated, relative to the
  // root), an item that is a folder when `is_dir`. Only the rel itself is tested, not
  // its parent folders.
  GitignoreMatch match(std::string_view rel, bool is_dir) const;

  // The number of pattern lines kept.
  size_t size() const { return patterns_.size(); }

  // One element of a compiled glob.
  struct Token {
    enum Kind : uint8_t {
      Lit,       // the character `ch`
      One,       // "?": one character but "/"
      Star,      // "*": any run without "/"
      AnyChars,  // "**" where it may cross folders: any run at all
      AnyDirs,   // "**/": nothing, or any run that ends with "/"
      Class,     // "[...]": one character but "/" of classes_[ch]
    };
    Kind kind;
    char32_t ch = 0;
  };
  struct CharClass {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
    std::vector<uint8_t> named;                         // [:name:] classes
    bool contains(char32_t c) const;
  };
  struct Pattern {
    std::vector<Token> tokens;
    std::vector<CharClass> classes;
    bool negated = false;        // a "!" line
    bool dir_only = false;       // a trailing "/"
    bool basename_only = false;  // no "/": matches the last component at any depth
    bool branches = false;       // has a wildcard that needs backtracking
  };

 private:
  std::vector<Pattern> patterns_;
};

// The code points of UTF-8 text; a byte that starts no valid sequence becomes a value
// of its own (0xDC00 plus the byte), which no valid character equals.
std::u32string decode_utf8_lossless(std::string_view s);

}  // namespace zorv
