// The bridge's decision on each page call: by the command's form, the caller's window
// label and the page's origin.
#include <gtest/gtest.h>

#include "shell/permissions.h"

namespace zorv::shell {
namespace {

const std::string kAcl = " not allowed by ACL";

TEST(PermissionsTest, ThePageListDecidesByWindowAndOrigin) {
  struct Case {
    const char* window;
    const char* uri;
    const char* command;
    bool refused;
  };
  const Case cases[] = {
      // The embedded page in "main": own commands without a grant, granted operations.
      {"main", "zorv://app/index.html", "snapshot", false},
      {"main", "zorv://app/x/y", "add_pair", false},
      {"main", "zorv://app/index.html", "snapshott", false},  // dispatch says "not found"
      {"main", "zorv://app/index.html", "window:title", false},
      {"main", "zorv://app/index.html", "path:join", false},
      {"main", "zorv://app/index.html", "path:resolve", false},
      // Operations that change the window, and the plugins: refused.
      {"main", "zorv://app/index.html", "window:close", true},
      {"main", "zorv://app/index.html", "window:hide", true},
      {"main", "zorv://app/index.html", "window:set_title", true},
      {"main", "zorv://app/index.html", "window:start_dragging", true},
      {"main", "zorv://app/index.html", "dialog:open", true},
      {"main", "zorv://app/index.html", "opener:open_url", true},
      {"main", "zorv://app/index.html", "updater:check", true},
      {"main", "zorv://app/index.html", "autostart:enable", true},
      {"main", "zorv://app/index.html", "Window:title", true},
      // Another origin in "main" calls nothing, own commands included.
      {"main", "file:///tmp/dropped.html", "snapshot", true},
      {"main", "http://127.0.0.1:8080/", "snapshot", true},
      {"main", "https://example.com/", "window:title", true},
      {"main", "zorv://app.evil/index.html", "sign_out", true},
      {"main", "about:blank", "path:join", true},
      {"main", "", "snapshot", true},
      // Another window gets no shell operation; own commands don't depend on the label.
      {"other", "zorv://app/index.html", "window:title", true},
      {"Main", "zorv://app/index.html", "path:join", true},
      {"other", "zorv://app/index.html", "snapshot", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.uri + " " + c.command);
    const std::optional<std::string> refusal =
        refuse_call(page_access_list(), caller_at(c.window, c.uri), c.command);
    if (c.refused) {
      EXPECT_EQ(refusal, "Command " + std::string(c.command) + kAcl);
    } else {
      EXPECT_EQ(refusal, std::nullopt);
    }
  }
}

TEST(PermissionsTest, RemoteEntriesDenialsAndTheOwnCommandFlag) {
  AccessList list;
  list.allowed["window:title"] = {
      GrantEntry{{}, {"view-*"}, OriginKind::Remote, "https://*.example.com/*"}};
  list.allowed["snapshot"] = {
      GrantEntry{{"main"}, {}, OriginKind::Remote, "https://a.example.com/*"}};
  list.allowed["path:join"] = {GrantEntry{{"m*"}, {}, OriginKind::Local, {}}};
  list.denied["path:join"] = {GrantEntry{{"mine"}, {}, OriginKind::Local, {}}};
  const Caller remote{"main", "view-1", OriginKind::Remote, "https://a.example.com/page"};
  EXPECT_EQ(refuse_call(list, remote, "window:title"), std::nullopt);
  EXPECT_EQ(refuse_call(list, remote, "snapshot"), std::nullopt);
  EXPECT_TRUE(refuse_call(list, remote, "sign_out"));
  Caller elsewhere = remote;
  elsewhere.url = "https://example.org/page";
  EXPECT_TRUE(refuse_call(list, elsewhere, "window:title"));
  EXPECT_TRUE(refuse_call(list, elsewhere, "snapshot"));
  // A local caller never matches a remote entry.
  EXPECT_TRUE(refuse_call(list, Caller{"main", "view-1", OriginKind::Local, ""}, "window:title"));
  // A matching denial takes the grant away.
  EXPECT_EQ(refuse_call(list, Caller{"main", "main", OriginKind::Local, ""}, "path:join"),
            std::nullopt);
  EXPECT_EQ(refuse_call(list, Caller{"mine", "mine", OriginKind::Local, ""}, "path:join"),
            "Command path:join not allowed by ACL");
  // With the flag on, local own commands need a grant too.
  const Caller local{"main", "main", OriginKind::Local, "zorv://app/index.html"};
  EXPECT_EQ(refuse_call(list, local, "sign_out"), std::nullopt);
  list.own_commands_need_grant = true;
  EXPECT_EQ(refuse_call(list, local, "sign_out"), "Command sign_out not allowed by ACL");
}

TEST(PermissionsTest, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},    {"main", "Main", false}, {"main", "mainx", false},
      {"m*", "main", true},      {"*", "", true},         {"m?in", "main", true},
      {"m?in", "min", false},    {"*n", "main", true},    {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYZ", false}, {"", "", true},          {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
  }
}

}  // namespace
}  // namespace zorv::shell
