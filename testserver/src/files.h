// Plain file writing and reading for the server's kept contents: whole writes that
// readers never see half done, and copies that hash the bytes on the way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::testserver {

// A new name beside `path` that no other writer picks.
std::filesystem::path fresh_name_beside(const std::filesystem::path& path);

// Makes or replaces the file with the bytes: they are written to a fresh file beside it
// that is then renamed over it, so a reader sees the old bytes or all of the new ones.
bool replace_file(const std::filesystem::path& path, std::string_view bytes);

// Streams the files, one after another, into the new file `into` (when it is not empty)
// and gives the SHA-256 of all their bytes; nothing when one can't be read or `into`
// can't be written (a partly written `into` is removed).
std::optional<std::string> copy_hashing(const std::vector<std::filesystem::path>& files,
                                        const std::filesystem::path& into);

}  // namespace zorv::testserver
