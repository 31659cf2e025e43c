// Reading Mode, FirstSync and TransferOrder from a command's JSON arguments.
//
// An argument is a string holding one of the type's words, or an object whose only key
// is one of the words, with the value null. Any other value fails the command with
// "invalid args `{key}` for command `{command}`: {reason}", the reason being "unknown
// variant `{word}`, expected {choices}", "invalid type: {found}, expected string or map"
// (or "..., expected unit" for a non-null value in the object form) or "invalid value:
// map, expected map with a single key". These texts carry no line or column.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "model/config.h"
#include "model/error.h"
#include "model/json_read.h"

namespace zorv {

// The word position of argument `key` in the argument object `args`; a missing key
// fails with "... : command {command} missing required key {key}".
Result<size_t> word_arg(const json::Value& args, std::string_view command, std::string_view key,
                        std::span<const std::string_view> words);
// The same for an argument that may be null or left out (nothing then).
Result<std::optional<size_t>> opt_word_arg(const json::Value& args, std::string_view command,
                                           std::string_view key,
                                           std::span<const std::string_view> words);

template <class E>
Result<E> enum_arg(const json::Value& args, std::string_view command, std::string_view key) {
  Result<size_t> r = word_arg(args, command, key, EnumWords<E>::words);
  if (!r) return tl::unexpected(std::move(r).error());
  return static_cast<E>(*r);
}

template <class E>
Result<std::optional<E>> opt_enum_arg(const json::Value& args, std::string_view command,
                                      std::string_view key) {
  Result<std::optional<size_t>> r = opt_word_arg(args, command, key, EnumWords<E>::words);
  if (!r) return tl::unexpected(std::move(r).error());
  if (!*r) return std::optional<E>();
  return std::optional<E>(static_cast<E>(**r));
}

}  // namespace zorv
