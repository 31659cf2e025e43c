// The device token in the credential store: read at start-up, stored at sign-in,
// deleted at sign-out. The token is never logged, and never part of a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/error.h"
#include "secret/secret_store.h"

namespace zorv::secret {

// The stored token without white space at both ends; nothing when no entry is stored or
// the stored text is blank; the store's error when it fails (nothing logged).
Result<std::optional<std::string>> read_token(SecretStore& store);

// The stored token without white space at both ends; nothing when no entry is stored or
// the stored text is blank (no log line), or when the store fails (WARN "can't read the
// sign-in token: {message}" on zorv_sync_app::secret).
std::optional<std::string> load_token(SecretStore& store);

// Stores the token as given, replacing the previous one; the store's error otherwise.
Result<void> store_token(SecretStore& store, std::string_view token);

// Deletes the stored token. No entry is fine; a failure logs WARN "can't remove the
// sign-in token: {message}" and goes no further.
void delete_token(SecretStore& store);

}  // namespace zorv::secret
