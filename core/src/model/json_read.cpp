/*
 * Parses JSON text into a tree of Value nodes that remember where reading stood when each was
 * complete, and reads typed fields out of that tree. parse hands the text to the library's event
 * parser through CountingIter, whose byte count TreeBuilder shares to give each node its place.
 * The read_ functions then turn one node into a C++ value or an error naming that place.
 * RecordReader applies them by key: fields are registered first, and read then walks the object's
 * members.
 */
#include "model/json_read.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

namespace zorv::json {
namespace {

// Limits how many arrays and objects may be open at once: the 128th is accepted, the 129th
// refused.
constexpr int kMaxDepth = 128;

// An iterator over the text that tells how many bytes the parser has taken, so every
// parse event knows where reading stands.
class CountingIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter() = default;
  // `taken` may be null, which makes an iterator that moves without reporting; the end iterator is
  // made so.
  CountingIter(const char* p, const char* base, size_t* taken)
      : p_(p), base_(base), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIter& operator++() {
    ++p_;
    // Computed from the base and not incremented, so the count is right whichever copy of the
    // iterator moves.
    if (taken_) *taken_ = static_cast<size_t>(p_ - base_);
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIter& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIter& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  size_t* taken_ = nullptr;
};

// Turns byte offsets into line and column, moving forward only.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  // The place after the first `taken` bytes: the column of the last byte taken.
  Pos at(size_t taken) {
    if (taken < done_) {  // never happens in a forward parse; recount from the start
      done_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    // done_ is kept between calls, so each byte is scanned once over a whole forward parse.
    for (; done_ < taken && done_ < text_.size(); ++done_) {
      if (text_[done_] == '\n') {
        ++line_;
        line_start_ = done_ + 1;
      }
    }
    return Pos{line_, static_cast<int>(taken - line_start_)};
  }

 private:
  std::string_view text_;
  size_t done_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Receives the parser's events and builds the tree. Open containers wait on stack_, and place
// hands each finished value to the innermost one, or makes it the root when none is open.
// Returning false from an event stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const size_t* taken)
      : text_(text), taken_(taken), lines_(text) {}

  bool null() override { return scalar(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    Value v;
    // Int is kept for negative numbers only, so the integer readers can tell the sign from the
    // type.
    if (n >= 0) {
      v.type = Value::Type::UInt;
      v.unsigned_ = static_cast<uint64_t>(n);
    } else {
      v.type = Value::Type::Int;
      v.integer = n;
    }
    return number(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.type = Value::Type::UInt;
    v.unsigned_ = n;
    return number(std::move(v));
  }
  bool number_float(number_float_t, const string_t& s) override {
    Value v;
    v.type = Value::Type::Float;
    // The written text is kept instead of the double. Integers too large for 64 bits also arrive
    // here, and float_text needs the original digits when the value does not fit a double.
    v.text = s;
    return number(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.type = Value::Type::String;
    v.text = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.type = Value::Type::Object;
    return open(std::move(v));
  }
  bool key(string_t& k) override {
    Value& obj = stack_.back();
    // The null value holds the slot until the value's own events end; place then fills the last
    // member. A nested container sits above this object on the stack and cannot disturb the slot.
    obj.members.push_back(Member{std::move(k), here(), Value{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Value v;
    v.type = Value::Type::Array;
    return open(std::move(v));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Once the root is complete, an error can only concern what follows it.
    if (done_) {
      error_ = trailing();
      return false;
    }
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    size_t colon = what.find(": ");
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    error_ = read_error(std::move(reason), here());
    return false;
  }

  bool done() const { return done_; }
  Value take_root() { return std::move(root_); }
  std::optional<Error> take_error() { return std::move(error_); }

  // After a complete value: the rest may only be blanks.
  std::optional<Error> check_rest() {
    size_t i = *taken_;
    for (; i < text_.size(); ++i) {
      char c = text_[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    if (i < text_.size()) return trailing();
    return std::nullopt;
  }

 private:
  Pos here() { return lines_.at(*taken_); }

  Error trailing() {
    size_t i = consumed_root_;
    for (; i < text_.size(); ++i) {
      char c = text_[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    return read_error("trailing characters", lines_.at(std::min(i + 1, text_.size())));
  }

  bool number(Value v) {
    // The parser reads one byte past a number to see where it ends.
    size_t taken = *taken_;
    // In "[12]" the count is 4 when the number is reported, because "]" has been read, so it drops
    // to 3. In a bare "12" the last byte taken is a digit and the count stays.
    if (taken > 0 && !is_number_char(text_[taken - 1])) --taken;
    // "-0" fits no integer kind as written: it reads as the floating-point -0.0.
    if (v.type == Value::Type::UInt && v.unsigned_ == 0 && taken >= 2 &&
        text_.substr(taken - 2, 2) == "-0") {
      // As a Float it is refused by the integer readers and described as `-0.0`, with its sign.
      v.type = Value::Type::Float;
      v.text = "-0";
    }
    v.pos = lines_.at(taken);
    return place(std::move(v), taken);
  }
  bool scalar(Value v) {
    v.pos = here();
    return place(std::move(v), *taken_);
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      // Stored here because the parser reports nothing itself when an event returns false.
      error_ = read_error("recursion limit exceeded", here());
      return false;
    }
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    // A container's place is its closing bracket, so a missing field in "{}" is reported at column
    // 2.
    v.pos = here();
    return place(std::move(v), *taken_);
  }
  bool place(Value v, size_t end) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      consumed_root_ = end;
      return true;
    }
    Value& parent = stack_.back();
    if (parent.type == Value::Type::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.back().value = std::move(v);
    }
    return true;
  }

  std::string_view text_;
  // Points at the counter in parse, which must outlive this builder.
  const size_t* taken_;
  LineCounter lines_;
  std::vector<Value> stack_;
  Value root_;
  bool done_ = false;
  size_t consumed_root_ = 0;
  std::optional<Error> error_;
};

// Puts a string in double quotes for an error message, writing control characters as visible
// escapes; other bytes pass through unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  auto escaped = [&out](unsigned cp) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          escaped(b);
        } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          // A C1 control character, U+0080 to U+009F.
          escaped(static_cast<unsigned char>(s[++i]));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

namespace {
// The decimal exponent of the first non-zero digit of a JSON number (1 for "12.5",
// -2 for "0.01", 5 for "1e5"), or a very small value when every digit is zero.
long decimal_magnitude(std::string_view number) {
  size_t k = number.empty() || number[0] != '-' ? 0 : 1;
  long mag = 0;
  bool found = false;
  long int_digits = 0;
  for (; k < number.size() && number[k] >= '0' && number[k] <= '9'; ++k, ++int_digits) {
    if (!found && number[k] != '0') {
      found = true;
      mag = -int_digits;  // completed below once the count of integer digits is known
    }
  }
  // For "12.5" the first digit is at position 0 and there are two integer digits, so the result is
  // 1.
  if (found) mag += int_digits - 1;
  if (k < number.size() && number[k] == '.') {
    // Places after the point count down from -1, so "0.01" finds its first non-zero digit at -2.
    long place = 0;
    for (++k; k < number.size() && number[k] >= '0' && number[k] <= '9'; ++k) {
      --place;
      if (!found && number[k] != '0') {
        found = true;
        mag = place;
      }
    }
  }
  if (!found) return LONG_MIN / 2;
  if (k < number.size() && (number[k] == 'e' || number[k] == 'E')) {
    ++k;
    bool neg = k < number.size() && number[k] == '-';
    if (k < number.size() && (number[k] == '-' || number[k] == '+')) ++k;
    long e = 0;
    // The cap keeps an exponent of any length from overflowing; a million is already far outside
    // the range of a double.
    for (; k < number.size(); ++k) e = std::min(e * 10 + (number[k] - '0'), 1000000L);
    mag += neg ? -e : e;
  }
  return mag;
}

}  // namespace

std::optional<double> float_value(std::string_view written) {
  double d = 0;
  auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), d);
  // The whole text must be a number. An out-of-range number still passes, since from_chars returns
  // the end of what it matched in that case too.
  if (end != written.data() + written.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives the same error for too large and too small and leaves d unset, so the
    // magnitude decides: "1e400" gives 400 and no value, "1e-400" gives -400 and zero.
    if (decimal_magnitude(written) > 0) return std::nullopt;
    return written[0] == '-' ? -0.0 : 0.0;  // too small: reads as zero
  }
  // Empty text ends here with an invalid_argument code. from_chars also accepts words such as
  // "inf" and "nan", which the finite test refuses.
  if (ec != std::errc() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string float_text(std::string_view written) {
  std::optional<double> value = float_value(written);
  // A number too large for a double is shown as it was written.
  if (!value) return std::string(written);
  double d = *value;
  // The shortest digits that read back as d, and the decimal exponent of the first.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // 12.34 arrives as "1.234e+01": the digits become "1234" and exp10 is 1, so kk is 2 and k is -2,
  // and the second branch below writes 12.34.
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;        // where the decimal point falls, counted from the first digit
  int k = kk - length;       // the exponent of the last digit
  // The limit of 16 decides when an exponent appears: 1e15 has kk 16 and is written out with all
  // its zeros, while 1e16 has kk 17 and stays "1e16".
  if (k >= 0 && kk <= 16) {  // 1234e7 -> 12340000000.0
    out += digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {  // 1234e-2 -> 12.34
    out += digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {  // 1234e-6 -> 0.001234
    out += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (length == 1) {  // 1e30
    out += digits + "e" + std::to_string(kk - 1);
  } else {  // 1234e30 -> 1.234e33
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// The message joins reason and place, while the ReadError detail keeps them apart for callers that
// look for it. The message is built first, because the reason is then moved into the detail.
Error read_error(std::string reason, Pos pos) {
  std::string msg =
      reason + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
  return Error::with_detail(std::move(msg), ReadError{std::move(reason), pos});
}

// Returns the first member with this key, or null when there is none. The pointer leads into this
// value and is valid only while its members stay unchanged.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string Value::describe() const {
  switch (type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Type::Int:
      return "integer `" + std::to_string(integer) + "`";
    case Type::UInt:
      return "integer `" + std::to_string(unsigned_) + "`";
    case Type::Float:
      // Shown by value and not as written: 1e3 is described as `1000.0`.
      return "floating point `" + float_text(text) + "`";
    case Type::String:
      return "string " + quote(text);
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

Result<Value> parse(std::string_view text) {
  // The general parser skips a byte-order mark; a strict reader sees a character that
  // cannot begin a value.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    return tl::unexpected(read_error("expected value", Pos{1, 1}));
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    LineCounter lines(text);
    return tl::unexpected(read_error("EOF while parsing a value", lines.at(text.size())));
  }
  size_t taken = 0;
  TreeBuilder builder(text, &taken);
  CountingIter first(text.data(), text.data(), &taken);
  CountingIter last(text.data() + text.size(), text.data(), nullptr);
  // Not strict: we check what follows the value ourselves, so a NUL or any other byte
  // after it is refused with the same message.
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/false);
  // Checked before `ok`, because a refusal by the builder also makes the parse return false, and
  // its stored error is the one that tells the reason.
  if (std::optional<Error> e = builder.take_error()) return tl::unexpected(std::move(*e));
  if (!ok || !builder.done()) {
    return tl::unexpected(read_error("EOF while parsing a value", Pos{1, 0}));
  }
  if (std::optional<Error> e = builder.check_rest()) return tl::unexpected(std::move(*e));
  return builder.take_root();
}

// For a value of the wrong kind, such as a string where a number belongs; invalid_value is for an
// integer outside the wanted range.
Error invalid_type(const Value& v, std::string_view expected) {
  return read_error("invalid type: " + v.describe() + ", expected " + std::string(expected), v.pos);
}

Error invalid_value(const Value& v, std::string_view expected) {
  return read_error("invalid value: " + v.describe() + ", expected " + std::string(expected),
                    v.pos);
}

Result<std::string> read_text(const Value& v) {
  if (v.type != Value::Type::String) return tl::unexpected(invalid_type(v, "a string"));
  return v.text;
}

Result<std::optional<std::string>> read_opt_text(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.type != Value::Type::String) return tl::unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>(v.text);
}

Result<uint64_t> read_u64(const Value& v) {
  switch (v.type) {
    case Value::Type::UInt:
      return v.unsigned_;
    case Value::Type::Int:
      // An Int is negative by construction, so it is the right kind with an impossible value.
      return tl::unexpected(invalid_value(v, "u64"));
    default:
      return tl::unexpected(invalid_type(v, "u64"));
  }
}

Result<int64_t> read_i64(const Value& v) {
  switch (v.type) {
    case Value::Type::Int:
      return v.integer;
    case Value::Type::UInt:
      // Compared as unsigned before the cast, which would otherwise turn a larger number negative.
      if (v.unsigned_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return tl::unexpected(invalid_value(v, "i64"));
      }
      return static_cast<int64_t>(v.unsigned_);
    default:
      return tl::unexpected(invalid_type(v, "i64"));
  }
}

Result<uint32_t> read_u32(const Value& v) {
  switch (v.type) {
    case Value::Type::UInt:
      if (v.unsigned_ > std::numeric_limits<uint32_t>::max()) {
        return tl::unexpected(invalid_value(v, "u32"));
      }
      return static_cast<uint32_t>(v.unsigned_);
    case Value::Type::Int:
      return tl::unexpected(invalid_value(v, "u32"));
    default:
      return tl::unexpected(invalid_type(v, "u32"));
  }
}

Result<bool> read_bool(const Value& v) {
  if (v.type != Value::Type::Bool) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

RecordReader& RecordReader::required(std::string key, Handler h) {
  fields_.push_back(Field{std::move(key), true, std::move(h)});
  return *this;
}

RecordReader& RecordReader::optional(std::string key, Handler h) {
  fields_.push_back(Field{std::move(key), false, std::move(h)});
  return *this;
}

namespace {
template <class T, class R>
RecordReader::Handler store(T& out, R read) {
  // The handler keeps a reference to `out`, so the target must outlive the reader. On failure the
  // target is left untouched.
  return [&out, read](const Value& v) -> Result<void> {
    auto r = read(v);
    if (!r) return tl::unexpected(std::move(r).error());
    out = std::move(*r);
    return {};
  };
}
}  // namespace

RecordReader& RecordReader::text(std::string key, std::string& out) {
  return required(std::move(key), store(out, read_text));
}
RecordReader& RecordReader::opt_text(std::string key, std::optional<std::string>& out) {
  // An absent key leaves `out` as it was, while an explicit null empties it.
  return optional(std::move(key), store(out, read_opt_text));
}
RecordReader& RecordReader::u64(std::string key, uint64_t& out) {
  return required(std::move(key), store(out, read_u64));
}
RecordReader& RecordReader::i64(std::string key, int64_t& out) {
  return required(std::move(key), store(out, read_i64));
}
RecordReader& RecordReader::opt_i64(std::string key, std::optional<int64_t>& out) {
  return optional(std::move(key), [&out](const Value& v) -> Result<void> {
    // Null has to be handled before read_i64, which refuses it.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    Result<int64_t> r = read_i64(v);
    if (!r) return tl::unexpected(std::move(r).error());
    out = *r;
    return {};
  });
}
RecordReader& RecordReader::flag(std::string key, bool& out) {
  return required(std::move(key), store(out, read_bool));
}

// Runs the handlers in the order of the document's members, so of several bad fields the first one
// written is reported. Keys that match no field are skipped. Fields read before a failure keep
// their new values, so callers should fill a local record and pass it on only on success.
Result<void> RecordReader::read(const Value& v) const {
  if (v.type != Value::Type::Object) return tl::unexpected(invalid_type(v, "struct " + record_));
  std::vector<bool> seen(fields_.size(), false);
  for (const Member& m : v.members) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key != m.key) continue;
      // Tested before the handler runs, so a repeat never overwrites the first value; the place is
      // that of the second key.
      if (seen[i]) return tl::unexpected(read_error("duplicate field `" + m.key + "`", m.key_pos));
      seen[i] = true;
      Result<void> r = fields_[i].handler(m.value);
      if (!r) return r;
      break;
    }
  }
  // Absent keys are looked for only after all present ones were read, and in registration order,
  // so the same field is named however the document is ordered.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen[i]) {
      return tl::unexpected(read_error("missing field `" + fields_[i].key + "`", v.pos));
    }
  }
  return {};
}

}  // namespace zorv::json
