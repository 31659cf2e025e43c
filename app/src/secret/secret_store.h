// The operating system's credential store, as the device token uses it: one entry,
// service "Zorv Sync" and user "device-token", whose secret is the token text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/error.h"

namespace zorv::secret {

inline constexpr const char* kTokenService = "Zorv Sync";
inline constexpr const char* kTokenUser = "device-token";

// The entry's operations. Each tells "no entry" apart from every other failure, and
// every failure has a printable message that never holds the secret.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret; nothing when no entry is stored.
  virtual Result<std::optional<std::string>> read() = 0;
  // Stores `secret`, replacing an entry already there.
  virtual Result<void> write(std::string_view secret) = 0;
  // Deletes the entry: true when one was there, false for no entry.
  virtual Result<bool> remove() = 0;
};

}  // namespace zorv::secret
