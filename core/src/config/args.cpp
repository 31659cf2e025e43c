/*
 * Turns one member of a command's JSON arguments into a position in a list of words. Both entry
 * points look the key up and pass the value to one shared reader, so they accept the same forms
 * and word their errors alike; they differ only in what an absent or null value means. The
 * position counts from the start of the caller's span, and the header's templates cast it straight
 * to an enum, so the words must stand in the order of the enum's values.
 */
#include "config/args.h"

#include <algorithm>
#include <string>

namespace zorv {
namespace {

// The argument's value: the last member with this key, as a JSON object reader keeps it.
const json::Value* find_arg(const json::Value& args, std::string_view key) {
  // Arguments that are not an object count as having no members: word_arg then reports a missing
  // key and opt_word_arg returns nothing.
  if (args.type != json::Value::Type::Object) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : args.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

Error arg_error(std::string_view command, std::string_view key, const std::string& reason) {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: " + reason);
}

Result<size_t> read_word(const json::Value& v, std::string_view command, std::string_view key,
                         std::span<const std::string_view> words) {
  const std::string* word = nullptr;
  if (v.type == json::Value::Type::String) {
    word = &v.text;
  } else if (v.type == json::Value::Type::Object) {
    if (v.members.size() != 1) {
      return fail(arg_error(command, key, "invalid value: map, expected map with a single key"));
    }
    word = &v.members[0].key;
  } else {
    return fail(
        arg_error(command, key, "invalid type: " + v.describe() + ", expected string or map"));
  }
  auto it = std::find(words.begin(), words.end(), *word);
  if (it == words.end()) return fail(arg_error(command, key, unknown_variant(*word, words)));
  // The word is judged before its value, so {"sync":1} fails as an unknown variant, not as a wrong
  // type.
  if (v.type == json::Value::Type::Object && !v.members[0].value.is_null()) {
    return fail(arg_error(command, key,
                          "invalid type: " + v.members[0].value.describe() + ", expected unit"));
  }
  return static_cast<size_t>(it - words.begin());
}

}  // namespace

Result<size_t> word_arg(const json::Value& args, std::string_view command, std::string_view key,
                        std::span<const std::string_view> words) {
  const json::Value* v = find_arg(args, key);
  if (v == nullptr) {
    return fail(
        arg_error(command, key,
                  "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  return read_word(*v, command, key, words);
}

Result<std::optional<size_t>> opt_word_arg(const json::Value& args, std::string_view command,
                                           std::string_view key,
                                           std::span<const std::string_view> words) {
  const json::Value* v = find_arg(args, key);
  // Null ends here, while word_arg lets it through to read_word, which rejects it as an invalid
  // type.
  if (v == nullptr || v->is_null()) return std::optional<size_t>();
  Result<size_t> r = read_word(*v, command, key, words);
  if (!r) return tl::unexpected(std::move(r).error());
  return std::optional<size_t>(*r);
}

}  // namespace zorv
