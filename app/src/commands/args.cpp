/*
 * Looks up one key at a time in the arguments and turns its value into a C++ type, or into an
 * error that names the command and the key. Readers of required keys go through required(), which
 * settles missing and null before the type is checked. The optional readers call find()
 * themselves, because there both cases mean none. Only a pointer to the JSON is kept, so the JSON
 * must outlive the reader.
 */
#include "commands/args.h"

namespace zorv::commands {

namespace {

const char* kind_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    // Signed, unsigned and floating-point values all end here, so 1 and 1.5 are described alike.
    default:
      return "a number";
  }
}

}  // namespace

Error ArgReader::invalid(std::string_view key, std::string_view complaint) const {
  return Error("invalid argument `" + std::string(key) + "` of command `" + command_ +
               "`: " + std::string(complaint));
}

const nlohmann::json* ArgReader::find(std::string_view key) const {
  if (args_ == nullptr || !args_->is_object()) return nullptr;
  auto it = args_->find(key);
  return it == args_->end() ? nullptr : &*it;
}

Result<const nlohmann::json*> ArgReader::required(std::string_view key) const {
  if (args_ == nullptr) {
    return fail(invalid(key, "the arguments are raw bytes, not a JSON object"));
  }
  const nlohmann::json* v = find(key);
  if (v == nullptr) {
    return fail("command `" + command_ + "` is missing its argument `" + std::string(key) + "`");
  }
  if (v->is_null()) return fail(invalid(key, "expected a value, got null"));
  return v;
}

Result<std::string> ArgReader::text(std::string_view key) const {
  Result<const nlohmann::json*> v = required(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string())
    return fail(invalid(key, std::string("expected a string, got ") + kind_of(**v)));
  return (*v)->get<std::string>();
}

Result<bool> ArgReader::flag(std::string_view key) const {
  Result<const nlohmann::json*> v = required(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) {
    return fail(invalid(key, std::string("expected true or false, got ") + kind_of(**v)));
  }
  return (*v)->get<bool>();
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  // find() gives null for raw bytes as well, so without this test they would look like a missing
  // key and read as none.
  if (args_ == nullptr) return fail(invalid(key, "the arguments are raw bytes, not a JSON object"));
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return fail(invalid(key, std::string("expected a string, got ") + kind_of(*v)));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> ArgReader::optional_flag(std::string_view key) const {
  if (args_ == nullptr) return fail(invalid(key, "the arguments are raw bytes, not a JSON object"));
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) {
    return fail(invalid(key, std::string("expected true or false, got ") + kind_of(*v)));
  }
  return std::optional<bool>(v->get<bool>());
}

Result<std::string_view> ArgReader::word_text(std::string_view key) const {
  Result<const nlohmann::json*> v = required(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string())
    return fail(invalid(key, std::string("expected a string, got ") + kind_of(**v)));
  // get_ref refers to the string inside the JSON, which keeps the view valid after the return. A
  // view of what get<std::string>() returns would dangle.
  return std::string_view((*v)->get_ref<const std::string&>());
}

Result<std::optional<Mode>> ArgReader::optional_mode(std::string_view key) const {
  if (args_ == nullptr) return fail(invalid(key, "the arguments are raw bytes, not a JSON object"));
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<Mode>();
  // Null and missing are settled by now, so mode() can only fail here on a wrong type or an
  // unknown word, and its message is passed on unchanged.
  Result<Mode> m = mode(key);
  if (!m) return fail(m.error());
  return std::optional<Mode>(*m);
}

}  // namespace zorv::commands
