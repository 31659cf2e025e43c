#include "model/json_read.h"

#include <cstring>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

namespace zorv::json {
namespace {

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
  CountingIter(const char* p, const char* base, size_t* taken) : p_(p), base_(base), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIter& operator++() {
    ++p_;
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

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const size_t* taken) : text_(text), taken_(taken), lines_(text) {}

  bool null() override { return scalar(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    Value v;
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
    if (taken > 0 && !is_number_char(text_[taken - 1])) --taken;
    v.pos = lines_.at(taken);
    return place(std::move(v), taken);
  }
  bool scalar(Value v) {
    v.pos = here();
    return place(std::move(v), *taken_);
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = read_error("recursion limit exceeded", here());
      return false;
    }
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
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
  const size_t* taken_;
  LineCounter lines_;
  std::vector<Value> stack_;
  Value root_;
  bool done_ = false;
  size_t consumed_root_ = 0;
  std::optional<Error> error_;
};

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Error read_error(std::string reason, Pos pos) {
  std::string msg = reason + " at line " + std::to_string(pos.line) + " column " +
                    std::to_string(pos.column);
  return Error::with_detail(std::move(msg), ReadError{std::move(reason), pos});
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string Value::describe() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Type::Int: return "integer `" + std::to_string(integer) + "`";
    case Type::UInt: return "integer `" + std::to_string(unsigned_) + "`";
    case Type::Float: return "floating point `" + text + "`";
    case Type::String: return "string " + quote(text);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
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
  if (std::optional<Error> e = builder.take_error()) return tl::unexpected(std::move(*e));
  if (!ok || !builder.done()) {
    return tl::unexpected(read_error("EOF while parsing a value", Pos{1, 0}));
  }
  if (std::optional<Error> e = builder.check_rest()) return tl::unexpected(std::move(*e));
  return builder.take_root();
}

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
    case Value::Type::UInt: return v.unsigned_;
    case Value::Type::Int: return tl::unexpected(invalid_value(v, "u64"));
    default: return tl::unexpected(invalid_type(v, "u64"));
  }
}

Result<int64_t> read_i64(const Value& v) {
  switch (v.type) {
    case Value::Type::Int: return v.integer;
    case Value::Type::UInt:
      if (v.unsigned_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return tl::unexpected(invalid_value(v, "i64"));
      }
      return static_cast<int64_t>(v.unsigned_);
    default: return tl::unexpected(invalid_type(v, "i64"));
  }
}

Result<uint32_t> read_u32(const Value& v) {
  switch (v.type) {
    case Value::Type::UInt:
      if (v.unsigned_ > std::numeric_limits<uint32_t>::max()) {
        return tl::unexpected(invalid_value(v, "u32"));
      }
      return static_cast<uint32_t>(v.unsigned_);
    case Value::Type::Int: return tl::unexpected(invalid_value(v, "u32"));
    default: return tl::unexpected(invalid_type(v, "u32"));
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

Result<void> RecordReader::read(const Value& v) const {
  if (v.type != Value::Type::Object) return tl::unexpected(invalid_type(v, "struct " + record_));
  std::vector<bool> seen(fields_.size(), false);
  for (const Member& m : v.members) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key != m.key) continue;
      if (seen[i]) return tl::unexpected(read_error("duplicate field `" + m.key + "`", m.key_pos));
      seen[i] = true;
      Result<void> r = fields_[i].handler(m.value);
      if (!r) return r;
      break;
    }
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen[i]) {
      return tl::unexpected(read_error("missing field `" + fields_[i].key + "`", v.pos));
    }
  }
  return {};
}

}  // namespace zorv::json
