// The identity of a local file or folder that survives renames and moves on its
// volume, so that the engine can recognise an item under a new name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorv {

struct FileIdentity {
  uint64_t volume = 0;  // the volume (on Linux the device number)
  uint64_t index = 0;   // the item on that volume (on Linux the inode number)

  // The stored form: the platform's letter ("u" on Linux, never "w", so that stored
  // identities from another platform never compare equal), the volume in decimal, a
  // colon and the index in decimal. The state database keeps this text.
  std::string text() const;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the item at `path` (links followed; folders too), or nothing when
// it cannot be read. Two hard links of one file have the same identity.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace zorv
