// The folder-pair commands (add_pair, update_pair, remove_pair, reconnect_pair,
// list_remote), their path rules, and the one way every command changes the
// configuration.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "commands/bodies.h"

namespace zorv::commands {

// A server folder path: the pieces between slashes and backslashes, each trimmed of
// Unicode white space, empty and "." pieces dropped, joined as "/a/b" (case kept).
// Fails with "Choose a folder in Computer, e.g. /Documents" when no piece is left, and
// with "A server folder can't contain \"..\"" for a piece that is exactly "..".
Result<std::string> normalize_remote_path(std::string_view text);

// The comparison key of a local path, as this platform compares paths: byte-exact, "/"
// the only separator, repeated separators and "." pieces left out ("/a//b/." is "/a/b").
std::string local_path_key(const std::filesystem::path& path);
// Whether two local paths name one folder or one lies inside the other, piece by piece
// of their keys (a backslash is part of a name). Symmetric; the disk is not consulted.
bool local_paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether two server paths are equal, or one lies inside the other, compared lower-cased.
bool remote_paths_overlap(std::string_view a, std::string_view b);

// Edits a copy of the configuration; a failure leaves everything as it was.
using ConfigEdit = std::function<Result<void>(AgentConfig&)>;

// The shared course of a configuration change: under op_lock, "not signed in" without a
// configuration, `edit` on a copy (under the state mutex), config.json written, the copy
// adopted, Configure handed to the running engine, a snapshot published; then the reply
// is a fresh snapshot. A failed edit or write publishes nothing, sends nothing and keeps
// the configuration; its message alone is the failure.
Task<Reply> change_config(Supervisor& s, ConfigEdit edit);

// The reply of the commands that answer with the application's state.
Reply snapshot_reply(Supervisor& s);

}  // namespace zorv::commands
