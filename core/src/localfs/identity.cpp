/*
 * Turns the platform's file key into the identity the engine compares and stores; on Linux volume
 * 5 and index 42 become "u5:42".
 */
#include "localfs/identity.h"

#include "platform/fs.h"

namespace zorv {

std::string FileIdentity::text() const {
  std::string out(1, platform::kFileKeyLetter);
  out += std::to_string(volume);
  out += ':';
  out += std::to_string(index);
  return out;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  std::optional<platform::FileKey> key = platform::file_key(path);
  if (!key) return std::nullopt;
  return FileIdentity{key->volume, key->index};
}

}  // namespace zorv
