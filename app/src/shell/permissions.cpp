/*
 * Decides whether a page's call may be dispatched. A call's window and address become a caller,
 * local or remote; the command is then looked up in the denied and allowed tables, where an entry
 * matches by origin, address and label. The result is either nothing or the refusal text. The
 * functions keep no state except the page's own list, which is built once.
 */
#include "shell/permissions.h"

#include <algorithm>

#include "shell/app_context.h"

namespace zorv::shell {

namespace {

bool entry_matches(const GrantEntry& e, const Caller& c) {
  if (e.origin != c.origin) return false;
  if (e.origin == OriginKind::Remote && !glob_matches(e.url_pattern, c.url)) return false;
  auto any = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::ranges::any_of(patterns,
                               [&](const std::string& p) { return glob_matches(p, label); });
  };
  // One matching label of either kind is enough; an entry with both lists empty matches no caller.
  return any(e.webviews, c.webview) || any(e.windows, c.window);
}

bool listed_for(const std::map<std::string, std::vector<GrantEntry>, std::less<>>& table,
                const Caller& caller, std::string_view command) {
  const auto it = table.find(command);
  return it != table.end() && std::ranges::any_of(it->second, [&](const GrantEntry& e) {
           return entry_matches(e, caller);
         });
}

AccessList make_page_access_list() {
  // The operations the shell itself answers for the page: the add-folder form's folder
  // lookup and path join, and the window queries.
  constexpr std::string_view kGranted[] = {"path:resolve", "path:join", "window:title",
                                           "window:is_visible", "window:is_focused"};
  AccessList list;
  for (std::string_view op : kGranted) {
    list.allowed[std::string(op)].push_back(GrantEntry{{"main"}, {}, OriginKind::Local, {}});
  }
  return list;
}

}  // namespace

const AccessList& page_access_list() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const AccessList list = make_page_access_list();
  return list;
}

bool is_shell_operation(std::string_view command) {
  return command.find(':') != std::string_view::npos;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative matching with one back-track point: the last "*" seen.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // The star takes one more character and matching starts again behind it. With "*n" on
      // "main", the resume point moves over "m", "a" and "i", then "n" matches and both ends are
      // reached.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Caller caller_at(std::string_view window, std::string_view uri) {
  return Caller{std::string(window), std::string(window),
                is_app_uri(uri) ? OriginKind::Local : OriginKind::Remote, std::string(uri)};
}

std::optional<std::string> refuse_call(const AccessList& list, const Caller& caller,
                                       std::string_view command) {
  // A matching denial outweighs any number of matching grants.
  const bool granted =
      !listed_for(list.denied, caller, command) && listed_for(list.allowed, caller, command);
  // A local own command passes whatever `granted` says, so a denial affects it only with
  // `own_commands_need_grant` on.
  const bool needs_grant = is_shell_operation(command) || caller.origin == OriginKind::Remote ||
                           list.own_commands_need_grant;
  if (!needs_grant || granted) return std::nullopt;
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace zorv::shell
