/*
 * Sits between the raw entry of a store and a usable token. Trimming happens on reading, not on
 * storing, so the entry keeps the text exactly as given. load_token builds on read_token and turns
 * its error into a warning and no token; callers that must tell the two apart use read_token.
 */
#include "secret/token.h"

#include "logging/log.h"
#include "model/text.h"

namespace zorv::secret {

Result<std::optional<std::string>> read_token(SecretStore& store) {
  ZORV_ASSIGN_OR_RETURN(std::optional<std::string> read, store.read());
  if (!read) return std::optional<std::string>();
  const std::string_view trimmed = trim_unicode_space(*read);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

std::optional<std::string> load_token(SecretStore& store) {
  Result<std::optional<std::string>> read = read_token(store);
  if (!read) {
    logging::logger(logging::kSecretTarget)
        .warn("can't read the sign-in token: {}", read.error().message());
    return std::nullopt;
  }
  // `*read` is the inner optional, so an absent token passes through as nothing.
  return std::move(*read);
}

Result<void> store_token(SecretStore& store, std::string_view token) { return store.write(token); }

void delete_token(SecretStore& store) {
  Result<bool> removed = store.remove();
  if (!removed) {
    logging::logger(logging::kSecretTarget)
        .warn("can't remove the sign-in token: {}", removed.error().message());
  }
}

}  // namespace zorv::secret
