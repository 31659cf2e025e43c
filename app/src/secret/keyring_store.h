// The credential store of the desktop session: the Secret Service (the keyring) through
// libsecret. The entry is an item of the default collection with the attributes
// service = "Zorv Sync" and username = "device-token" (the generic schema, so
// `secret-tool lookup service "Zorv Sync" username device-token` finds it too).
//
// Every call is asynchronous on a main context of its own and waits at most `limit`
// (10 s): a locked keyring with a display shows an unlock prompt that may never be
// answered, and a service that does not answer must not hold sign-in or start-up up.
// Then the call is cancelled and fails with "the keyring didn't answer within 10 s". A
// read that finds the entry only in a locked collection fails with "the keyring is
// locked" (not "no entry"): the caller asks again once it may be unlocked.
// Calls block the calling thread and may come from any thread, one at a time.
#pragma once

#include <chrono>

#include "secret/secret_store.h"

namespace zorv::secret {

inline constexpr std::chrono::milliseconds kKeyringLimit{10'000};

class KeyringStore final : public SecretStore {
 public:
  explicit KeyringStore(std::chrono::milliseconds limit = kKeyringLimit) : limit_(limit) {}

  Result<std::optional<std::string>> read() override;
  Result<void> write(std::string_view secret) override;
  Result<bool> remove() override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace zorv::secret
