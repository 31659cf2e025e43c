/*
 * Each operation holds the one mutex for its whole run and checks its injected error before it
 * touches the entry, so a failed write or remove leaves the old secret in place. An injected error
 * stays in force until the matching setter is called with nothing.
 */
#include "secret/memory_store.h"

namespace zorv::secret {

Result<std::optional<std::string>> MemorySecretStore::read() {
  std::lock_guard lock(mu_);
  if (read_error_) return fail(*read_error_);
  return secret_;
}

Result<void> MemorySecretStore::write(std::string_view secret) {
  std::lock_guard lock(mu_);
  if (write_error_) return fail(*write_error_);
  secret_ = std::string(secret);
  return {};
}

Result<bool> MemorySecretStore::remove() {
  std::lock_guard lock(mu_);
  if (remove_error_) return fail(*remove_error_);
  // Noted before the reset, which would make a removed entry look like a missing one.
  const bool was = secret_.has_value();
  secret_.reset();
  return was;
}

std::optional<std::string> MemorySecretStore::secret() const {
  std::lock_guard lock(mu_);
  return secret_;
}

void MemorySecretStore::fail_reads(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  read_error_ = std::move(message);
}

void MemorySecretStore::fail_writes(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(message);
}

void MemorySecretStore::fail_removes(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  remove_error_ = std::move(message);
}

}  // namespace zorv::secret
