// Strict JSON reading.
//
// `parse` reads one RFC 8259 value, optionally surrounded by blanks, into a tree that
// keeps every member of an object in document order (duplicates included), the exact
// integer kind of every number, and the line and column where reading stood after each
// value and key. It refuses what the general-purpose parser would let through: a
// byte-order mark, text after the value (a NUL byte included), nesting deeper than 128.
//
// `RecordReader` reads an object into a record by the rules every record shares:
// declared keys at most once, undeclared keys skipped (and may repeat), the first
// missing required key named in declaration order, and the first failure in document
// order wins, as if the text were read front to back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"

namespace zorv::json {

// A place in the text: line from 1, column from 1 (0 right after a line feed).
struct Pos {
  int line = 1;
  int column = 0;
};

// A reading failure: what was wrong, and where reading stopped.
struct ReadError {
  std::string reason;
  Pos pos;
};

// Builds the Error of a reading failure: "{reason} at line {line} column {column}".
Error read_error(std::string reason, Pos pos);

struct Member;

class Value {
 public:
  enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  int64_t integer = 0;     // Int: a negative integer
  uint64_t unsigned_ = 0;  // UInt: a non-negative integer up to 2^64 - 1
  std::string text;        // String: the decoded text; Float: the number as written
  std::vector<Value> items;
  std::vector<Member> members;
  Pos pos;  // where reading stood after the value (its last character)

  bool is_null() const { return type == Type::Null; }
  // The first member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  // How serde-style messages describe the value: `null`, `boolean \`true\``,
  // `integer \`5\``, `floating point \`1.5\`` (see float_text), `string "x"` (with
  // \0, \t, \n, \r, \", \\, and \u{7f} for other control characters), `sequence`,
  // `map`.
  std::string describe() const;
};

struct Member {
  std::string key;
  Pos key_pos;  // where reading stood after the key's closing quote
  Value value;
};

// How messages write a floating-point number given as JSON text: the shortest digits
// that read back as the same double, in plain form with at least one decimal ("1000.0",
// "0.0001") while at most 16 digits stand before the point and at most 4 zeros between
// it and the first digit, else with an exponent ("1e16", "1.5e-7"). Text that is no
// finite number is returned unchanged.
std::string float_text(std::string_view written);
// The double a JSON number's text reads as (a value too small for a double reads as
// zero), or nothing when it is too large for one or is no number.
std::optional<double> float_value(std::string_view written);

// Parses the whole text as one JSON value.
Result<Value> parse(std::string_view text);

// "invalid type: {found}, expected {expected}" at the value's position.
Error invalid_type(const Value& v, std::string_view expected);
// "invalid value: {found}, expected {expected}" at the value's position.
Error invalid_value(const Value& v, std::string_view expected);

// Leaf readers: a text, an optional text (null gives none), integers by range, a flag.
Result<std::string> read_text(const Value& v);
Result<std::optional<std::string>> read_opt_text(const Value& v);
Result<uint64_t> read_u64(const Value& v);
Result<int64_t> read_i64(const Value& v);
Result<uint32_t> read_u32(const Value& v);
Result<bool> read_bool(const Value& v);

// Reads a JSON array with one reader per element, in order; the first failure ends it.
template <class T, class F>
Result<std::vector<T>> read_list(const Value& v, F&& read_one) {
  if (v.type != Value::Type::Array) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    Result<T> r = read_one(item);
    if (!r) return tl::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Reads one object into a record. Declare the keys in declaration order with their
// handlers, then call read(). A handler gets the key's value (null included) and
// stores what it read.
class RecordReader {
 public:
  using Handler = std::function<Result<void>(const Value&)>;

  // `record` names the record in messages: "struct {record}" is what is expected.
  explicit RecordReader(std::string record) : record_(std::move(record)) {}

  RecordReader& required(std::string key, Handler h);
  RecordReader& optional(std::string key, Handler h);

  // Convenience handlers for the common field types.
  RecordReader& text(std::string key, std::string& out);
  RecordReader& opt_text(std::string key, std::optional<std::string>& out);
  RecordReader& u64(std::string key, uint64_t& out);
  RecordReader& i64(std::string key, int64_t& out);
  RecordReader& opt_i64(std::string key, std::optional<int64_t>& out);
  RecordReader& flag(std::string key, bool& out);

  Result<void> read(const Value& v) const;

 private:
  struct Field {
    std::string key;
    bool required;
    Handler handler;
  };
  std::string record_;
  std::vector<Field> fields_;
};

// Parses a whole reply body and reads it with `read_record`.
template <class F>
auto read_body(std::string_view body, F&& read_record) -> decltype(read_record(Value{})) {
  Result<Value> v = parse(body);
  if (!v) return tl::unexpected(std::move(v).error());
  return read_record(*v);
}

}  // namespace zorv::json
