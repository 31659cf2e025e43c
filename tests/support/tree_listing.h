// Listing a folder that a running engine writes to, for tests that compare trees.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace zorv::testing {

// One entry of a folder listing, relative to the listed folder.
struct ListedEntry {
  std::filesystem::path rel;
  bool regular = false;  // a file, or a link to one
  bool link = false;
};

// Everything under `root`, while the engine goes on writing there: its temporary files
// come and go, so an entry that is gone when it is looked at is taken as it was listed
// (nothing here throws for it), and a listing that a vanished sub-folder cut short is
// taken again.
inline std::vector<ListedEntry> list_tree(const std::filesystem::path& root) {
  for (int tries = 0;; ++tries) {
    std::vector<ListedEntry> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      out.push_back({it->path().lexically_relative(root), it->is_regular_file(type_ec),
                     it->is_symlink(type_ec)});
    }
    if (!ec || (ec == std::errc::no_such_file_or_directory && !std::filesystem::exists(root))) {
      return out;
    }
    if (tries == 100) throw std::filesystem::filesystem_error("listing", root, ec);
  }
}

}  // namespace zorv::testing
