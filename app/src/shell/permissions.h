// Which page calls the bridge lets through. A call names an own command ("snapshot",
// "add_pair") or a shell operation ("service:op"); the caller is the window and web view
// that sent it and the page's origin. Shell operations always need a grant entry that
// matches the caller; own commands need one only from a remote origin (or when the list
// says so), so the embedded page calls them freely and any other page calls nothing.
// Pure code: no desktop library.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::shell {

enum class OriginKind { Local, Remote };

// Who makes a call. Local: the page served from the embedded assets; remote: any other
// address (file:, http:, another host), with `url` the page's address.
struct Caller {
  std::string window;
  std::string webview;
  OriginKind origin = OriginKind::Local;
  std::string url;
};

// One grant entry: the caller's window or web view label matches one of the glob
// patterns (case-sensitive, "*" and "?"), and its origin is of the entry's kind (for a
// remote entry, with its address matching `url_pattern`).
struct GrantEntry {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  OriginKind origin = OriginKind::Local;
  std::string url_pattern;
};

struct AccessList {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  // Whether own commands need a grant on the local origin too.
  bool own_commands_need_grant = false;
};

// The page's access list: the shell operations offered to the page, each for the window
// "main" on the local origin; no denials.
const AccessList& page_access_list();

// A shell operation is named "service:op"; everything else is an own command.
bool is_shell_operation(std::string_view command);

// Whether the glob `pattern` ("*" any run, "?" one character) matches all of `text`.
bool glob_matches(std::string_view pattern, std::string_view text);

// The caller of a call from the window `window` (whose one web view has the same label)
// showing `uri`: local only for the page's own origin, so file:, http: and every other
// address are remote.
Caller caller_at(std::string_view window, std::string_view uri);

// Empty when the call may be dispatched; otherwise its refusal,
// "Command {command} not allowed by ACL".
std::optional<std::string> refuse_call(const AccessList& list, const Caller& caller,
                                       std::string_view command);

}  // namespace zorv::shell
