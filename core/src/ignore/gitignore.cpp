/*
 * Compiles gitignore lines into token patterns and tells whether a path is ignored, whitelisted or
 * not mentioned. add_line strips the markers "!" and "/" into flags and has compile_glob turn the
 * rest into tokens; match tries the stored patterns from last to first and lets the first hit
 * decide. Lines must therefore be added in file order. Patterns and paths are both decoded to code
 * points first, so that "?" or a class takes a whole character and not a byte.
 */
#include "ignore/gitignore.h"

#include <optional>

namespace zorv {

// Turns each byte that isn't part of well-formed UTF-8 into 0xDC00 plus the byte, so FF becomes
// DCFF. Valid input can't produce these values, because encoded surrogates are refused too, and so
// two different byte strings never decode to the same text.
std::u32string decode_utf8_lossless(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = byte(i);
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Has to come before the loop, which reads up to len - 1 bytes further on.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (byte(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest code point that needs each length, indexed by len. C0 AF would give 0x2F, which
    // is below 0x80, so it is refused and doesn't become a second spelling of "/".
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0xDC00 + c);
      // Moves on by one byte only, so the bytes after a bad one get their own chance: E2 82 28
      // gives DCE2, DC82 and "(".
      i += 1;
    }
  }
  return out;
}

namespace {

using Token = GitignoreMatcher::Token;
using CharClass = GitignoreMatcher::CharClass;
using Pattern = GitignoreMatcher::Pattern;

// The [:name:] classes of the glob syntax, over ASCII as git has them.
constexpr const char* kClassNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                       "lower", "print", "punct", "space", "upper", "xdigit"};

// `which` is an index into kClassNames, so the cases must keep the order of that list; the default
// stands for its last entry, "xdigit".
bool in_named_class(uint8_t which, char32_t c) {
  if (c >= 0x80) return false;
  bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
  bool print = c >= 0x20 && c < 0x7F;
  bool space = c == ' ' || (c >= '\t' && c <= '\r');
  switch (which) {
    case 0:
      return upper || lower || digit;
    case 1:
      return upper || lower;
    case 2:
      return c == ' ' || c == '\t';
    case 3:
      return c < 0x20 || c == 0x7F;
    case 4:
      return digit;
    case 5:
      return print && c != ' ';
    case 6:
      return lower;
    case 7:
      return print;
    case 8:
      return print && c != ' ' && !upper && !lower && !digit;
    case 9:
      return space;
    case 10:
      return upper;
    default:
      return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

// Drops trailing spaces that no backslash escapes (git's own rule: tabs stay).
std::string_view trim_trailing_spaces(std::string_view s) {
  // Start of the current run of unescaped spaces; any other character resets it. In "a b  " it
  // ends up at 3, which leaves "a b".
  std::optional<size_t> last_space;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (!last_space) last_space = i;
    } else if (s[i] == '\\') {
      if (++i == s.size()) return s;
      last_space.reset();
    } else {
      last_space.reset();
    }
  }
  return last_space ? s.substr(0, *last_space) : s;
}

// Parses "[...]" starting at p[i] == '['; on success sets `end` just past the "]".
Result<CharClass> parse_class(const std::u32string& p, size_t i, size_t& end) {
  CharClass cls;
  size_t pos = i + 1;
  if (pos < p.size() && (p[pos] == '!' || p[pos] == '^')) {
    cls.negated = true;
    ++pos;
  }
  // The single character before a possible "-"; kNoPrev after a range or a [:class:].
  constexpr char32_t kNoPrev = 0xFFFFFFFF;
  char32_t prev = kNoPrev;
  auto unclosed = [] { return fail("unclosed character class"); };
  for (;;) {
    if (pos >= p.size()) return unclosed();
    char32_t c = p[pos];
    if (c == '\\') {
      if (++pos >= p.size()) return unclosed();
      cls.ranges.emplace_back(p[pos], p[pos]);
      prev = p[pos];
    } else if (c == '-' && prev != kNoPrev && pos + 1 < p.size() && p[pos + 1] != ']') {
      char32_t hi = p[++pos];
      if (hi == '\\') {
        if (++pos >= p.size()) return unclosed();
        hi = p[pos];
      }
      cls.ranges.emplace_back(prev, hi);
      // A range can't be continued, so the second "-" in "[a-c-e]" is an ordinary character: the
      // class holds a to c, "-" and "e".
      prev = kNoPrev;
    } else if (c == '[' && pos + 1 < p.size() && p[pos + 1] == ':') {
      size_t s = pos + 2, q = s;
      while (q < p.size() && p[q] != ']') ++q;
      if (q >= p.size()) return unclosed();
      // The test q == s covers "[[:]", where the only colon would otherwise pass for the closing
      // one and the name's length q - s - 1 would wrap around.
      if (q == s || p[q - 1] != ':') {  // no ":]": the "[" is an ordinary character
        cls.ranges.emplace_back('[', '[');
        prev = '[';
      } else {
        std::u32string name = p.substr(s, q - s - 1);
        std::optional<uint8_t> which;
        for (uint8_t k = 0; k < std::size(kClassNames); ++k) {
          if (name == decode_utf8_lossless(kClassNames[k])) which = k;
        }
        if (!which) return fail("unknown character class name");
        cls.named.push_back(*which);
        prev = kNoPrev;
        // Stands on the "]" of ":]" now; the step below passes it, so it isn't taken for the end
        // of the whole class.
        pos = q;
      }
    } else {
      cls.ranges.emplace_back(c, c);
      prev = c;
    }
    ++pos;
    // Looked for only after one item has been read, so a "]" in first place is a member: "[]a]"
    // holds "]" and "a".
    if (pos < p.size() && p[pos] == ']') break;
  }
  end = pos + 1;
  return cls;
}

Result<void> compile_glob(const std::u32string& p, Pattern& out) {
  for (size_t i = 0; i < p.size();) {
    char32_t c = p[i];
    if (c == '\\') {
      if (i + 1 == p.size()) return fail("trailing backslash");
      out.tokens.push_back({Token::Lit, p[i + 1]});
      i += 2;
    } else if (c == '?') {
      out.tokens.push_back({Token::One});
      ++i;
    } else if (c == '*') {
      size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      bool at_boundary = j - i >= 2 && (i == 0 || p[i - 1] == '/');
      out.branches = true;
      if (at_boundary && j == p.size()) {
        out.tokens.push_back({Token::AnyChars});
      } else if (at_boundary && p[j] == '/') {
        out.tokens.push_back({Token::AnyDirs});
        ++j;  // the "/" belongs to the token
      } else if (at_boundary && p[j] == '\\' && j + 1 < p.size() && p[j + 1] == '/') {
        // The escaped slash is left for the next round as a literal, so "**\/a" needs a slash in
        // the path and doesn't match a plain "a".
        out.tokens.push_back({Token::AnyChars});
      } else {
        out.tokens.push_back({Token::Star});
      }
      i = j;
    } else if (c == '[') {
      size_t end = 0;
      ZORV_ASSIGN_OR_RETURN(CharClass cls, parse_class(p, i, end));
      // Stores the index the class is about to get, so this must come before the push_back.
      out.tokens.push_back({Token::Class, static_cast<char32_t>(out.classes.size())});
      out.classes.push_back(std::move(cls));
      i = end;
    } else {
      out.tokens.push_back({Token::Lit, c});
      ++i;
    }
  }
  return {};
}

// Backtracking glob match with a memo over (token, text position), so that a line of
// many stars stays polynomial.
class GlobRun {
 public:
  // Keeps a reference to the pattern and a view of the text, so both must outlive the run. The
  // extra row and column are for the positions past the last token and the last character, which
  // are reached too. Without a star there is just one way through, and the memo stays empty.
  GlobRun(const Pattern& p, std::u32string_view t) : p_(p), t_(t) {
    if (p.branches) memo_.assign((p.tokens.size() + 1) * (t.size() + 1), 0);
  }
  bool at(size_t pi, size_t ti) {
    if (memo_.empty()) return run(pi, ti);
    uint8_t& m = memo_[pi * (t_.size() + 1) + ti];
    // 0 means not tried yet, 1 no match and 2 a match. The calls that run() makes go to a higher
    // token index, so they can't come back to this entry while it is being worked out.
    if (m == 0) m = run(pi, ti) ? 2 : 1;
    return m == 2;
  }

 private:
  bool one_char(const Token& tok, char32_t c) const {
    if (tok.kind == Token::Lit) return c == tok.ch;
    // Only a literal may match "/", so "?" and even a negated class such as "[^a]" stay within one
    // path part.
    if (c == '/') return false;
    return tok.kind == Token::One || p_.classes[tok.ch].contains(c);
  }
  bool run(size_t pi, size_t ti) {
    const size_t n = t_.size();
    while (pi < p_.tokens.size()) {
      const Token& tok = p_.tokens[pi];
      switch (tok.kind) {
        case Token::Star:
          for (size_t k = ti;; ++k) {
            if (at(pi + 1, k)) return true;
            if (k == n || t_[k] == '/') return false;
          }
        case Token::AnyChars:
          for (size_t k = ti; k <= n; ++k) {
            if (at(pi + 1, k)) return true;
          }
          return false;
        case Token::AnyDirs:
          // First no directory, then a start after each slash, so the rest is never tried in the
          // middle of a name.
          if (at(pi + 1, ti)) return true;
          for (size_t k = ti; k < n; ++k) {
            if (t_[k] == '/' && at(pi + 1, k + 1)) return true;
          }
          return false;
        default:
          if (ti == n || !one_char(tok, t_[ti])) return false;
          ++pi, ++ti;
      }
    }
    // The whole text has to be used up: "/foo" doesn't match "foo/bar".
    return ti == n;
  }

  const Pattern& p_;
  std::u32string_view t_;
  std::vector<uint8_t> memo_;
};

}  // namespace

bool GitignoreMatcher::CharClass::contains(char32_t c) const {
  bool hit = false;
  for (const auto& [lo, hi] : ranges) hit = hit || (c >= lo && c <= hi);
  for (uint8_t which : named) hit = hit || in_named_class(which, c);
  // Negation applies to the ranges and named classes together, after all have been checked.
  return hit != negated;
}

Result<void> GitignoreMatcher::add_line(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return fail("NUL byte in pattern");
  if (line.empty() || line.front() == '#') return {};
  // Done before the markers are read, so that "build/ " still counts as a directory pattern.
  line = trim_trailing_spaces(line);
  if (line.empty()) return {};
  Pattern pat;
  if (line.front() == '!') {
    pat.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pat.dir_only = true;
    line.remove_suffix(1);
  }
  // Decided after the trailing slash is gone but before the leading one is: "build/" matches by
  // name at any depth, while "/build" matches only at the top.
  pat.basename_only = line.find('/') == std::string_view::npos;
  if (!pat.basename_only && line.front() == '/') line.remove_prefix(1);
  // A line that doesn't compile returns its error here, before anything is stored, so the earlier
  // patterns stay as they were.
  ZORV_TRY(compile_glob(decode_utf8_lossless(line), pat));
  patterns_.push_back(std::move(pat));
  return {};
}

// Tests the path itself and not its parents: "build/" gives None for the file "build/x".
GitignoreMatch GitignoreMatcher::match(std::string_view rel, bool is_dir) const {
  if (patterns_.empty()) return GitignoreMatch::None;
  std::u32string path = decode_utf8_lossless(rel);
  std::u32string_view base(path);
  if (size_t slash = base.rfind('/'); slash != std::u32string_view::npos)
    base.remove_prefix(slash + 1);
  // With "*.log" followed by "!keep.log", keep.log meets the second pattern first and is
  // whitelisted, while a.log goes on to the first and is ignored.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->tokens.empty()) continue;  // "!" or "/" alone: nothing to match
    if (GlobRun(*it, it->basename_only ? base : std::u32string_view(path)).at(0, 0)) {
      return it->negated ? GitignoreMatch::Whitelist : GitignoreMatch::Ignore;
    }
  }
  return GitignoreMatch::None;
}

}  // namespace zorv
