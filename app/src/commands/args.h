// Reading a command's arguments from the one JSON object the page sends.
//
// Keys are looked up exactly (letter case counts); keys a command does not read are
// ignored; a value that is not an object reads as an object without keys. A required
// key that is missing or null, or a value of the wrong kind, fails with a message that
// names the command and the key; optional kinds read a missing key and null as none.
// Enumerations take their exact words and their failure lists the accepted ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/config.h"
#include "model/error.h"

namespace zorv::commands {

class ArgReader {
 public:
  // `args` null: the arguments came as raw bytes, not JSON; every read fails.
  ArgReader(std::string_view command, const nlohmann::json* args)
      : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<bool>> optional_flag(std::string_view key) const;
  Result<Mode> mode(std::string_view key) const { return word<Mode>(key); }
  Result<std::optional<Mode>> optional_mode(std::string_view key) const;
  Result<FirstSync> first_sync(std::string_view key) const { return word<FirstSync>(key); }
  Result<TransferOrder> order(std::string_view key) const { return word<TransferOrder>(key); }

  // The value of a key of any kind (for the shell's own operations); missing or null fails.
  Result<const nlohmann::json*> required(std::string_view key) const;
  // "invalid argument `{key}` of command `{command}`: {complaint}".
  Error invalid(std::string_view key, std::string_view complaint) const;

 private:
  // Null when the key is missing (or the arguments are not an object).
  const nlohmann::json* find(std::string_view key) const;
  Result<std::string_view> word_text(std::string_view key) const;
  template <class E>
  Result<E> word(std::string_view key) const {
    Result<std::string_view> w = word_text(key);
    if (!w) return fail(w.error());
    if (std::optional<E> e = from_word<E>(*w)) return *e;
    return fail(invalid(key, unknown_variant(*w, EnumWords<E>::words)));
  }

  std::string command_;
  const nlohmann::json* args_;
};

}  // namespace zorv::commands
