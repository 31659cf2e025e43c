/*
 * Reads a JSON text in one pass with a single cursor, i_, handing values straight to the caller's
 * readers without building a tree. record() and sequence() drive the work: they open a bracket,
 * let a field reader or item callback move the same cursor over its value, then look for the
 * closing bracket. Values under unknown keys go through skip(). A failure travels up as a Fault
 * whose place may be empty; placed() fills it in from the cursor, and to_error() makes the final
 * Error. Once the top value is read, end() must be called to refuse trailing text.
 */
#include "config/json_stream.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "model/config.h"

namespace zorv::json {
namespace {

// These four are the blanks JSON allows, so a form feed or a Unicode space between tokens is an
// error.
bool is_blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Taking the optional from peek() directly makes the end of the text count as no digit, which ends
// the digit loops in number().
bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

// Expects a code point up to 0x10FFFF that is no surrogate, which escape() ensures. For 0xE9 the
// second branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text names the innermost construct that was still open when the input ended.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";

}  // namespace

// The cast to unsigned keeps bytes from 0x80 up positive. An empty result means the end of the
// text, so a zero byte in the input stays distinct from it.
std::optional<unsigned char> StreamReader::peek() const {
  if (i_ < text_.size()) return static_cast<unsigned char>(text_[i_]);
  return std::nullopt;
}

// The blanks are consumed for good, so an error raised afterwards is placed at the next token and
// not at the gap before it.
std::optional<unsigned char> StreamReader::peek_blank() {
  while (i_ < text_.size() && is_blank(static_cast<unsigned char>(text_[i_]))) ++i_;
  return peek();
}

// At the end the cursor stays put, so i_ does not pass text_.size().
std::optional<unsigned char> StreamReader::next() {
  if (i_ < text_.size()) return static_cast<unsigned char>(text_[i_++]);
  return std::nullopt;
}

// Counts from the start of the text, which costs time in proportion to index but happens for
// failures alone. The column is the number of bytes since the last newline: in "a\nbc", index 4 is
// column 2 of its line, and an index just after a newline is column 0.
Pos StreamReader::position_of(size_t index) const {
  Pos p;
  size_t line_start = 0;
  for (size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.column = static_cast<int>(index - line_start);
  return p;
}

// Points at the last byte consumed, so callers first step over the byte they object to.
Fault StreamReader::error(std::string reason) const {
  return Fault{std::move(reason), position_of(i_)};
}

// Points at the byte that was looked at but not consumed, hence the + 1. At the end there is no
// such byte and the place is clamped to the text size, which gives column 0 for an empty text.
Fault StreamReader::peek_error(std::string reason) const {
  return Fault{std::move(reason), position_of(std::min(text_.size(), i_ + 1))};
}

// A place set deeper down is more exact and is kept; otherwise the present cursor is used, so the
// moment of the call matters.
Fault StreamReader::placed(Fault f) const {
  if (!f.pos) f.pos = position_of(i_);
  return f;
}

Error StreamReader::to_error(const Fault& f) const {
  return read_error(f.reason, f.pos ? *f.pos : position_of(i_));
}

// The count drops before the test, so a depth_left_ of 2 admits one level and refuses the second.
// Callers use this before eating the bracket, which makes the error point at the bracket itself.
Read<void> StreamReader::enter() {
  if (--depth_left_ == 0) return tl::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// The caller has eaten the first letter. What follows the word is not looked at here, so in
// "nullx" the x is left for whoever next expects a comma or a closing bracket.
Read<void> StreamReader::ident(std::string_view rest) {
  for (char want : rest) {
    std::optional<unsigned char> c = next();
    if (!c) return tl::unexpected(error(kEofValue));
    if (*c != static_cast<unsigned char>(want)) return tl::unexpected(error("expected ident"));
  }
  return {};
}

// The opening quote must already be consumed. Bytes from 0x80 up are copied unchanged, so UTF-8
// validity is not judged here.
Read<std::string> StreamReader::rest_of_string() {
  std::string out;
  for (;;) {
    if (i_ >= text_.size()) return tl::unexpected(error(kEofString));
    unsigned char c = static_cast<unsigned char>(text_[i_]);
    if (c == '"') {
      ++i_;
      return out;
    }
    // Stepping forward before the byte is judged makes error() include a bad control character in
    // its column.
    ++i_;
    if (c == '\\') {
      Read<void> r = escape(out);
      if (!r) return tl::unexpected(std::move(r).error());
    } else if (c < 0x20) {
      return tl::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    } else {
      out += static_cast<char>(c);
    }
  }
}

Read<unsigned> StreamReader::hex4() {
  // The subtraction cannot wrap, because i_ stays at or below the size. Moving to the end first
  // places the error there.
  if (text_.size() - i_ < 4) {
    i_ = text_.size();
    return tl::unexpected(error(kEofString));
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text_.data() + i_, text_.data() + i_ + 4, v, 16);
  // from_chars stops at the first byte that is no hex digit: "12g4" ends after two, so the end
  // pointer has to be checked as well as the error code.
  bool ok =
      ec == std::errc() && end == text_.data() + i_ + 4 && text_[i_] != '+' && text_[i_] != '-';
  // All four bytes are consumed even when they are bad, so the error is placed after the whole
  // group.
  i_ += 4;
  if (!ok) return tl::unexpected(error("invalid escape"));
  return v;
}

// The backslash has been consumed by rest_of_string(). Only the u form leaves the switch; the
// others append one byte and return.
Read<void> StreamReader::escape(std::string& out) {
  std::optional<unsigned char> c = next();
  if (!c) return tl::unexpected(error(kEofString));
  switch (*c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return tl::unexpected(error("invalid escape"));
  }
  Read<unsigned> first = hex4();
  if (!first) return tl::unexpected(std::move(first).error());
  uint32_t cp = *first;
  // This range is the second half of a surrogate pair and cannot come first.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return tl::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // The length is tested first so that text_[i_ + 1] stays within the text.
    if (text_.size() - i_ < 2 || text_[i_] != '\\' || text_[i_ + 1] != 'u') {
      // Steps over the unexpected byte, if there is one, so that the column points at it.
      if (i_ < text_.size()) ++i_;
      return tl::unexpected(error("unexpected end of hex escape"));
    }
    i_ += 2;
    Read<unsigned> second = hex4();
    if (!second) return tl::unexpected(std::move(second).error());
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return tl::unexpected(error("lone leading surrogate in hex escape"));
    }
    // Each half carries 10 bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and
    // the largest pair gives 0x10FFFF.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Checks the JSON grammar by hand first, because conversion alone would not enforce rules such as
// no leading zero, then picks the narrowest fitting kind: unsigned, signed if negative, otherwise
// floating point.
Read<Value> StreamReader::number() {
  size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    eat();
    negative = true;
  }
  std::optional<unsigned char> c = next();
  if (!c) return tl::unexpected(error(kEofValue));
  if (*c == '0') {
    // A zero must stand alone before the point or exponent, so 01 fails with the place on the 1.
    if (is_digit(peek())) return tl::unexpected(peek_error("invalid number"));
  } else if (*c >= '1' && *c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return tl::unexpected(error("invalid number"));
  }
  bool is_float = false;
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) {
      // Running out of text and meeting a wrong byte are told apart: "1." at the end is an EOF
      // error, while "1.x" is an invalid number placed on the x.
      return tl::unexpected(peek() ? peek_error("invalid number") : error(kEofValue));
    }
    while (is_digit(peek())) eat();
    // The notation decides, not the value, so 1.0 and 1e5 are floating point although both are
    // whole.
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (!is_digit(peek())) {
      return tl::unexpected(peek() ? peek_error("invalid number") : error(kEofValue));
    }
    while (is_digit(peek())) eat();
    is_float = true;
  }
  std::string_view written = text_.substr(start, i_ - start);
  Value v;
  if (!is_float) {
    // The sign is split off so that the magnitude of the lowest int64, 2^63, can be held while
    // parsing.
    std::string_view digits = negative ? written.substr(1) : written;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // A magnitude beyond 64 bits fails here without an error and goes on to the floating point
    // path.
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (!negative) {
        v.type = Value::Type::UInt;
        v.unsigned_ = magnitude;
        return v;
      }
      // -0 and anything below the i64 range read as floating point, like a value that
      // no integer type holds.
      if (magnitude != 0 && magnitude <= (uint64_t{1} << 63)) {
        v.type = Value::Type::Int;
        // Unsigned negation wraps instead of overflowing: 5 becomes 2^64 - 5, which converts to
        // -5, and 2^63 converts to the lowest int64.
        v.integer = static_cast<int64_t>(0 - magnitude);
        return v;
      }
    }
  }
  if (!float_value(written)) return tl::unexpected(error("number out of range"));
  v.type = Value::Type::Float;
  v.text = std::string(written);
  return v;
}

// Reads the unwanted value so that the message can name it. Scalars are consumed, which puts the
// place at their end; a list or map is left unread, so the place is just before its bracket. If
// the value is itself malformed, that fault is returned in place of the type error.
Fault StreamReader::invalid_type(std::string_view expected) {
  Value v;
  // The end of the text maps to 0 and so to the default branch. The callers here have already
  // ruled it out in order to give their own EOF message.
  switch (peek().value_or(0)) {
    case 'n':
      eat();
      if (Read<void> r = ident("ull"); !r) return r.error();
      break;
    case 't':
    case 'f': {
      bool b = *peek() == 't';
      eat();
      if (Read<void> r = ident(b ? "rue" : "alse"); !r) return r.error();
      v.type = Value::Type::Bool;
      v.boolean = b;
      break;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Read<Value> n = number();
      if (!n) return n.error();
      v = std::move(*n);
      break;
    }
    case '"': {
      eat();
      Read<std::string> s = rest_of_string();
      if (!s) return s.error();
      v.type = Value::Type::String;
      v.text = std::move(*s);
      break;
    }
    case '[':
      v.type = Value::Type::Array;
      break;
    case '{':
      v.type = Value::Type::Object;
      break;
    default:
      return peek_error("expected value");
  }
  return placed(Fault{"invalid type: " + v.describe() + ", expected " + std::string(expected), {}});
}

// expected is the caller's wording for the error, such as "path string", and does not affect what
// is accepted.
Read<std::string> StreamReader::string(std::string_view expected) {
  std::optional<unsigned char> c = peek_blank();
  if (!c) return tl::unexpected(peek_error(kEofValue));
  if (*c != '"') return tl::unexpected(invalid_type(expected));
  eat();
  return rest_of_string();
}

Read<bool> StreamReader::boolean() {
  std::optional<unsigned char> c = peek_blank();
  if (!c) return tl::unexpected(peek_error(kEofValue));
  if (*c != 't' && *c != 'f') return tl::unexpected(invalid_type("a boolean"));
  eat();
  // c is a copy of the byte, so it still holds the first letter after eat() has moved the cursor.
  bool b = *c == 't';
  Read<void> r = ident(b ? "rue" : "alse");
  if (!r) return tl::unexpected(std::move(r).error());
  return b;
}

// Stands for a variant's empty content, which must be written as null.
Read<void> StreamReader::unit() {
  std::optional<unsigned char> c = peek_blank();
  if (!c) return tl::unexpected(peek_error(kEofValue));
  if (*c != 'n') return tl::unexpected(invalid_type("unit"));
  eat();
  return ident("ull");
}

Read<void> StreamReader::colon() {
  std::optional<unsigned char> c = peek_blank();
  if (c == ':') {
    eat();
    return {};
  }
  return tl::unexpected(peek_error(c ? "expected `:`" : kEofObject));
}

// Returns the index into words, so the order of that list is part of the caller's contract. An
// unknown word is placed at its closing quote, since the whole string has been read by then.
Read<size_t> StreamReader::variant_name(std::span<const std::string_view> words) {
  std::optional<unsigned char> c = peek_blank();
  if (!c) return tl::unexpected(peek_error(kEofValue));
  if (*c != '"') return tl::unexpected(invalid_type("variant identifier"));
  eat();
  Read<std::string> word = rest_of_string();
  if (!word) return tl::unexpected(std::move(word).error());
  auto it = std::find(words.begin(), words.end(), *word);
  if (it == words.end()) return tl::unexpected(placed(Fault{unknown_variant(*word, words), {}}));
  return static_cast<size_t>(it - words.begin());
}

// Accepts "newest" and {"newest":null} alike, with the same index as result. Other kinds of value
// get a plain "expected value" here, unlike the other typed readers.
Read<size_t> StreamReader::variant(std::span<const std::string_view> words) {
  std::optional<unsigned char> c = peek_blank();
  if (!c) return tl::unexpected(peek_error(kEofValue));
  if (*c == '"') return variant_name(words);
  if (*c != '{') return tl::unexpected(peek_error("expected value"));
  if (Read<void> r = enter(); !r) return tl::unexpected(r.error());
  eat();
  Read<size_t> index = variant_name(words);
  if (!index) return index;
  if (Read<void> r = colon(); !r) return tl::unexpected(r.error());
  if (Read<void> r = unit(); !r) return tl::unexpected(r.error());
  leave();
  c = peek_blank();
  if (c == '}') {
    eat();
    return index;
  }
  // error() places this on the last byte read, not on the one found: in
  // {"order":{"newest":null,"x":1}} it is column 23, the end of null.
  return tl::unexpected(error(c ? "expected value" : kEofObject));
}

// A comma gets its own message because it can still stand here when the members failed early.
Read<void> StreamReader::end_object() {
  std::optional<unsigned char> c = peek_blank();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return tl::unexpected(peek_error("trailing comma"));
  return tl::unexpected(peek_error(c ? "trailing characters" : kEofObject));
}

Read<void> StreamReader::end_array() {
  std::optional<unsigned char> c = peek_blank();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    // Looks past the comma to tell [1,] from a list with more items than were read.
    bool closes = peek_blank() == ']';
    return tl::unexpected(peek_error(closes ? "trailing comma" : "trailing characters"));
  }
  return tl::unexpected(peek_error(c ? "trailing characters" : kEofList));
}

// Stops in front of the closing brace and leaves it to record(). Duplicate and missing field
// faults go out without a place, which record() adds.
Read<void> StreamReader::record_members(std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (bool first = true;; first = false) {
    std::optional<unsigned char> c = peek_blank();
    if (!c) return tl::unexpected(peek_error(kEofObject));
    // Tested before the comma rule, so this one exit serves both an empty object and the normal
    // end.
    if (*c == '}') break;
    if (!first) {
      if (*c != ',') return tl::unexpected(peek_error("expected `,` or `}`"));
      eat();
      c = peek_blank();
    }
    if (!c) return tl::unexpected(peek_error(kEofValue));
    if (*c == '}') return tl::unexpected(peek_error("trailing comma"));
    if (*c != '"') return tl::unexpected(peek_error("key must be a string"));
    eat();
    Read<std::string> key = rest_of_string();
    if (!key) return tl::unexpected(std::move(key).error());
    auto it =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == *key; });
    // For an unknown key this equals fields.size(), so it may index seen only after the check that
    // follows.
    size_t index = static_cast<size_t>(it - fields.begin());
    if (it != fields.end()) {
      // Refused before the value is read; the place is filled in by the record.
      if (seen[index]) return tl::unexpected(Fault{"duplicate field `" + *key + "`", {}});
      seen[index] = true;
    }
    if (Read<void> r = colon(); !r) return r;
    // A field's reader must consume exactly its own value, because the loop next expects a comma
    // or brace. Unknown keys are not recorded, so they may repeat.
    Read<void> r = it != fields.end() ? it->read(*this) : skip();
    if (!r) return r;
  }
  // Runs only after the members were read without failure and goes in table order, so of several
  // missing fields the first one listed is reported.
  for (size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].required && !seen[k]) {
      return tl::unexpected(Fault{"missing field `" + std::string(fields[k].key) + "`", {}});
    }
  }
  return {};
}

Read<void> StreamReader::record(std::string_view name, std::span<const Field> fields) {
  std::optional<unsigned char> c = peek_blank();
  if (!c) return tl::unexpected(peek_error(kEofValue));
  if (*c != '{') return tl::unexpected(invalid_type("struct " + std::string(name)));
  if (Read<void> r = enter(); !r) return r;
  eat();
  Read<void> members = record_members(fields);
  leave();
  // The closing brace is looked for even after a failure, so a failure without a place
  // of its own is reported where reading then stands.
  Read<void> closed = end_object();
  // With a missing field, end_object() has just eaten the brace, so the place is that brace. After
  // a duplicate the cursor still stands behind the key, and any fault from closing is dropped in
  // favour of the first one.
  if (!members) return tl::unexpected(placed(std::move(members).error()));
  return closed;
}

// Like record_members(), this leaves the closing bracket unread. The callback has to consume one
// whole item, or the comma check on the next turn fails.
Read<void> StreamReader::sequence_items(const std::function<Read<void>(StreamReader&)>& each) {
  for (bool first = true;; first = false) {
    std::optional<unsigned char> c = peek_blank();
    if (!c) return tl::unexpected(peek_error(kEofList));
    if (*c == ']') return {};
    if (!first) {
      if (*c != ',') return tl::unexpected(peek_error("expected `,` or `]`"));
      eat();
      c = peek_blank();
    }
    if (!c) return tl::unexpected(peek_error(kEofValue));
    if (*c == ']') return tl::unexpected(peek_error("trailing comma"));
    if (Read<void> r = each(*this); !r) return r;
  }
}

Read<void> StreamReader::sequence(const std::function<Read<void>(StreamReader&)>& each) {
  std::optional<unsigned char> c = peek_blank();
  if (!c) return tl::unexpected(peek_error(kEofValue));
  if (*c != '[') return tl::unexpected(invalid_type("a sequence"));
  if (Read<void> r = enter(); !r) return r;
  eat();
  Read<void> items = sequence_items(each);
  // The level is given back whether or not the items succeeded, before the bracket is looked for.
  leave();
  Read<void> closed = end_array();
  if (!items) return tl::unexpected(placed(std::move(items).error()));
  return closed;
}

// Checks the syntax of the value as strictly as a wanted one but keeps nothing. It does not use
// enter(), so the recursion limit does not apply, and nesting costs one byte of open per level.
Read<void> StreamReader::skip() {
  // Iterative, so that deep nesting in a skipped value cannot exhaust the stack.
  std::string open;  // the enclosing '[' and '{', innermost last
  // Each turn reads one scalar or one opening bracket. For {"a":[1]} the turns take the brace, the
  // bracket and the 1; the inner loop then closes both levels.
  for (;;) {
    std::optional<unsigned char> c = peek_blank();
    if (!c) return tl::unexpected(peek_error(kEofValue));
    bool opened = false;
    switch (*c) {
      case 'n':
        eat();
        if (Read<void> r = ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (Read<void> r = ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (Read<void> r = ident("alse"); !r) return r;
        break;
      case '"': {
        eat();
        if (Read<std::string> s = rest_of_string(); !s) return tl::unexpected(s.error());
        break;
      }
      case '[':
      case '{':
        eat();
        open += static_cast<char>(*c);
        opened = true;
        break;
      default:
        if (*c == '-' || is_digit(c)) {
          if (Read<Value> n = number(); !n) return tl::unexpected(n.error());
          break;
        }
        return tl::unexpected(peek_error("expected value"));
    }
    // A scalar with nothing open was the whole value.
    if (open.empty()) return {};
    // After a value, or right after an opening bracket: a comma, or closings.
    bool after_value = !opened;
    for (;;) {
      char frame = open.back();
      c = peek_blank();
      if (!c) return tl::unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
      // A comma counts only after a value. In "[," it falls through and the next turn refuses it
      // with "expected value".
      if (*c == ',' && after_value) {
        eat();
        break;
      }
      if ((*c == ']' && frame == '[') || (*c == '}' && frame == '{')) {
        eat();
        open.pop_back();
        if (open.empty()) return {};
        // A closed list or map is itself a value of the level around it, so a comma or another
        // closing bracket may follow.
        after_value = true;
        continue;
      }
      if (after_value) {
        return tl::unexpected(
            peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      break;
    }
    // Inside a map, the key and colon are read here so that the next turn starts at the value.
    // This also refuses {"a":1,} because the brace is no string.
    if (open.back() == '{') {
      c = peek_blank();
      if (c != '"') return tl::unexpected(peek_error(c ? "key must be a string" : kEofObject));
      eat();
      if (Read<std::string> s = rest_of_string(); !s) return tl::unexpected(s.error());
      if (Read<void> r = colon(); !r) return r;
    }
  }
}

// Blanks after the top value are allowed; anything else is refused, including a second complete
// value.
Read<void> StreamReader::end() {
  if (peek_blank()) return tl::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace zorv::json
