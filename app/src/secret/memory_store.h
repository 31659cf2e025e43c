// A credential store in memory, for tests: it holds one entry, and a test can make each
// operation fail with a message of its choice.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "secret/secret_store.h"

namespace zorv::secret {

class MemorySecretStore final : public SecretStore {
 public:
  MemorySecretStore() = default;
  explicit MemorySecretStore(std::optional<std::string> secret) : secret_(std::move(secret)) {}

  Result<std::optional<std::string>> read() override;
  Result<void> write(std::string_view secret) override;
  Result<bool> remove() override;

  // The entry as stored now.
  std::optional<std::string> secret() const;
  // Makes every later call of that operation fail with `message` (nothing: succeed).
  void fail_reads(std::optional<std::string> message);
  void fail_writes(std::optional<std::string> message);
  void fail_removes(std::optional<std::string> message);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> secret_;
  std::optional<std::string> read_error_;
  std::optional<std::string> write_error_;
  std::optional<std::string> remove_error_;
};

}  // namespace zorv::secret
