// Relative paths ("rels") of items inside a pair, server paths, local paths, and the
// test whether a name can exist as a file name on Windows.
//
// A rel names an item relative to its pair folder, components joined by "/"; the
// empty rel is the pair folder itself. The sub-tree of a rel is the rel and every rel
// that begins with it followed by "/".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// The part before the last "/"; the empty rel when there is none.
std::string_view parent_rel(std::string_view rel);
// The part after the last "/"; the whole rel when there is none.
std::string_view name_of_rel(std::string_view rel);
// Whether `rel` lies in the sub-tree of `root` (every rel is under the empty root).
bool rel_in_subtree(std::string_view rel, std::string_view root);
// `parent`/`name`, or `name` alone under the empty rel.
std::string join_rel(std::string_view parent, std::string_view name);

// The server path of a rel under the pair's server folder.
std::string remote_path_of(std::string_view folder, std::string_view rel);
// The rel of a server path under the pair's server folder, or nothing when the path
// lies outside it. Keeps the rest of the server's text as it comes: check it with
// is_safe_rel before it names anything on disk.
std::optional<std::string> rel_of_remote_path(std::string_view folder, std::string_view path);

// Whether a rel can name an item inside the pair folder and nothing else: the empty
// rel, or components that are neither empty, "." nor "..", without NUL bytes. A rel
// cut from a server path can be anything; only a safe one may become a local path.
bool is_safe_rel(std::string_view rel);

// The local path of a rel: the folder with each non-empty piece of the rel appended.
// Nothing when a piece is "." or "..", or holds a NUL byte: such a rel could name a
// place outside the pair folder.
std::optional<std::filesystem::path> local_path(const std::filesystem::path& folder,
                                                std::string_view rel);
// The rel of a local path under the pair folder, compared component by component
// (repeated separators and "." components carry no meaning, letter case counts), or
// nothing when the path is not under the folder or a component is not valid UTF-8.
std::optional<std::string> rel_of_local_path(const std::filesystem::path& folder,
                                             const std::filesystem::path& path);

// Why a single name cannot exist as a Windows file name, or nothing when it can:
// "not a valid name", "contains characters Windows doesn't allow", "ends with a space
// or a dot, which Windows doesn't allow", "is a name Windows reserves".
std::optional<std::string> windows_name_problem(std::string_view name);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace zorv
