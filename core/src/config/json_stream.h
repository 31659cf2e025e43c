// Reading JSON front to back straight into records.
//
// config.json is read the way a streaming deserializer reads it: each value is read as
// the record expects it, so the first rule broken in document order ends reading, and
// every failure names the place where reading stood: the line from 1 and the byte
// column of the last character read (0 right after a line feed). Where a failure is
// about a value as a whole (a duplicate or missing key, an unknown word) the place is
// filled in by the innermost reader that knows it, as callers of the messages expect:
// a duplicate key at its closing quote, a missing key at the closing brace, a wrong
// value after its last character, an unexpected array or object before its bracket.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/error.h"
#include "model/json_read.h"

namespace zorv::json {

// A reading failure whose place may not be known yet.
struct Fault {
  std::string reason;
  std::optional<Pos> pos;
};

template <class T>
using Read = tl::expected<T, Fault>;

class StreamReader {
 public:
  explicit StreamReader(std::string_view text) : text_(text) {}

  // One declared member of a record; `read` reads its value (null included).
  struct Field {
    std::string_view key;
    bool required;
    std::function<Read<void>(StreamReader&)> read;
  };

  // A JSON string; anything else is "invalid type: {found}, expected {expected}".
  Read<std::string> string(std::string_view expected);
  // true or false.
  Read<bool> boolean();
  // An enumeration: a string holding one of `words`, or an object whose only key is
  // one of them with the value null. Gives the word's position.
  Read<size_t> variant(std::span<const std::string_view> words);
  // An array, each element read by `each`.
  Read<void> sequence(const std::function<Read<void>(StreamReader&)>& each);
  // An object read into a record named `name` ("struct {name}" is what is expected):
  // declared keys at most once, other keys skipped with their values, then the first
  // missing required key in declaration order.
  Read<void> record(std::string_view name, std::span<const Field> fields);
  // Any one value, checked and dropped.
  Read<void> skip();
  // After the top value: only blanks may follow.
  Read<void> end();

  // The Error of a failure: "{reason} at line {line} column {column}".
  Error to_error(const Fault& f) const;

 private:
  std::optional<unsigned char> peek() const;
  std::optional<unsigned char> peek_blank();  // skips blanks first
  std::optional<unsigned char> next();
  void eat() { ++i_; }

  Pos position_of(size_t index) const;
  Fault error(std::string reason) const;       // at the last character read
  Fault peek_error(std::string reason) const;  // at the next character
  Fault placed(Fault f) const;                 // fills in the place when it is not known

  Read<void> ident(std::string_view rest);
  Read<std::string> rest_of_string();  // after the opening quote
  Read<void> escape(std::string& out);
  Read<unsigned> hex4();
  Read<Value> number();
  Fault invalid_type(std::string_view expected);
  Read<void> colon();
  Read<void> unit();
  Read<size_t> variant_name(std::span<const std::string_view> words);
  Read<void> record_members(std::span<const Field> fields);
  Read<void> sequence_items(const std::function<Read<void>(StreamReader&)>& each);
  Read<void> end_object();
  Read<void> end_array();
  Read<void> enter();  // one level deeper, within the nesting limit
  void leave() { ++depth_left_; }

  std::string_view text_;
  size_t i_ = 0;
  int depth_left_ = 128;
};

}  // namespace zorv::json
