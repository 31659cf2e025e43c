#include "secret/token.h"

#include "main/log.h"
#include "model/text.h"

namespace zorv::secret {

std::optional<std::string> load_token(SecretStore& store) {
  Result<std::optional<std::string>> read = store.read();
  if (!read) {
    app::logger(app::kSecretTarget)
        .warn("can't read the sign-in token: {}", read.error().message());
    return std::nullopt;
  }
  if (!*read) return std::nullopt;
  const std::string_view trimmed = trim_unicode_space(**read);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> store_token(SecretStore& store, std::string_view token) { return store.write(token); }

void delete_token(SecretStore& store) {
  Result<bool> removed = store.remove();
  if (!removed) {
    app::logger(app::kSecretTarget)
        .warn("can't remove the sign-in token: {}", removed.error().message());
  }
}

}  // namespace zorv::secret
