// The page's policy in the real window, driven by WebKitWebDriver: what the served page
// may not do (inline scripts, eval, connections, new windows), which files carry the
// policy, the fallback to the page, and what the bridge answers a page of another
// origin. A failing test saves a screenshot of the window. Runs under
// testing/desktop-session.sh.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "harness/test_server.h"
#include "shell/testing/screenshot.h"
#include "shell/testing/webdriver.h"

namespace zorv::shell::testing {
namespace {

namespace fs = std::filesystem;

// Whether an inline script added now runs, and the directives of the violations the
// document reported meanwhile.
constexpr const char* kTryInlineScript = R"js(
  window.__violations = window.__violations || [];
  document.addEventListener('securitypolicyviolation',
      (e) => window.__violations.push(e.effectiveDirective));
  window.__inlineRan = false;
  const s = document.createElement('script');
  s.textContent = 'window.__inlineRan = true;';
  document.documentElement.append(s);
  return window.__inlineRan;
)js";

class PagePolicyTest : public ::testing::Test {
 protected:
  // Starts the program; its window opens `start_url` (empty: its own page) and the test
  // goes on once `ready` holds in it.
  void start(const std::string& start_url, const std::string& ready) {
    std::map<std::string, std::string> env{{"ZORV_SYNC_STATE", (dir_.path() / "state").string()},
                                           {"ZORV_SYNC_AUTOMATION", "1"},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}};
    if (!start_url.empty()) env["ZORV_TEST_START_URL"] = start_url;
    driver_ = std::make_unique<WebDriver>(env, dir_.path() / "output.txt");
    session_ = std::make_unique<Session>(*driver_, ZORV_TEST_PROGRAM);
    ASSERT_TRUE(eventually([&] { return session_->run("return " + ready) == true; }))
        << read_text(dir_.path() / "output.txt");
  }
  void start_page() { start("", "document.documentElement.dataset.loaded === 'true'"); }
  void TearDown() override {
    if (HasFailure()) std::cerr << read_text(dir_.path() / "output.txt");
    if (HasFailure() && session_) {
      save_failure_screenshot(*session_, ZORV_SCREENSHOT_DIR);
    }
    session_.reset();
    driver_.reset();
  }
  std::string app_log() { return read_text(dir_.path() / "state" / "app.log"); }
  bool log_has(const std::string& text) {
    return eventually([&] { return app_log().find(text) != std::string::npos; });
  }

  zorv::testing::TempDir dir_;
  zorv::testing::TestServer server_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<Session> session_;
};

TEST_F(PagePolicyTest, ThePageRunsNoInlineScriptNoEvalAndConnectsNowhere) {
  start_page();
  EXPECT_EQ(session_->run(kTryInlineScript), false);
  EXPECT_EQ(session_->run("try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; }"),
            "EvalError");
  EXPECT_EQ(session_->run("try { new Function('return 1')(); return 'ran'; }"
                          " catch (e) { return e.name; }"),
            "EvalError");
  // The page's own origin is no exception: connect-src is 'none'.
  server_.clear_requests();
  const std::string target = server_.url() + "/api/v1/ping";
  for (const std::string& url : {target, std::string("zorv://app/index.html")}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(session_->run_async("fetch(" + Json(url).dump() +
                                  ").then(() => done('fetched'), (e) => done(e.name));"),
              "TypeError");
  }
  EXPECT_TRUE(server_.requests().empty());
  const Json seen = session_->run("return [...new Set(window.__violations)].sort()");
  EXPECT_EQ(seen, Json::parse(R"(["connect-src","script-src","script-src-elem"])")) << seen.dump();
}

TEST_F(PagePolicyTest, OnlyHtmlCarriesThePolicyAndUnknownPathsServeThePage) {
  start_page();
  // The script file itself, shown as a document: no policy, so an inline script runs.
  session_->command("POST", "/url", {{"url", "zorv://app/assets/page.js"}});
  ASSERT_TRUE(eventually([&] {
    return session_->run("return document.readyState === 'complete' && location.pathname") ==
           "/assets/page.js";
  }));
  EXPECT_EQ(session_->run(kTryInlineScript), true);
  // A path that is no file is answered with the page, under the policy.
  session_->command("POST", "/url", {{"url", "zorv://app/x/y"}});
  ASSERT_TRUE(eventually([&] {
    return session_->run("return document.documentElement.dataset.loaded === 'true'") == true;
  }));
  EXPECT_EQ(session_->command("GET", "/url"), "zorv://app/x/y");
  EXPECT_EQ(session_->run("return document.getElementById('bridge').textContent"), "bridge ready");
  EXPECT_EQ(session_->run(kTryInlineScript), false);
  EXPECT_EQ(session_->invoke("snapshot", Json::object())["ok"]["signedIn"], false);
}

TEST_F(PagePolicyTest, WindowOpenIsRefusedAndTheWindowAnswersOnlyItsQueries) {
  start_page();
  // window.open from a click, as the page's script would on a user's press.
  session_->run(
      "const b = document.createElement('button'); b.id = 'open'; b.textContent = 'open';"
      "b.addEventListener('click', () => { window.__opened = "
      "window.open('https://example.org/opened'); });"
      "document.body.append(b); return 1;");
  const Json button =
      session_->command("POST", "/element", {{"using", "css selector"}, {"value", "#open"}});
  session_->command("POST", "/element/" + button.begin()->get<std::string>() + "/click");
  ASSERT_TRUE(log_has("refused to open a window for https://example.org/opened")) << app_log();
  EXPECT_EQ(session_->run("return window.__opened"), nullptr);
  EXPECT_EQ(session_->command("GET", "/window/handles").size(), 1u);
  EXPECT_EQ(session_->invoke("window:title", Json::object())["ok"], "Zorv Sync");
  EXPECT_EQ(session_->invoke("window:is_visible", Json::object())["ok"], true);
  for (const char* op : {"window:close", "window:hide", "window:set_title", "window:start_dragging",
                         "dialog:open", "opener:open_url", "updater:check", "autostart:enable"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(session_->invoke(op, {{"value", "x"}})["err"],
              std::string("Command ") + op + " not allowed by ACL");
  }
  EXPECT_EQ(session_->invoke("window:title", Json::object())["ok"], "Zorv Sync");
  EXPECT_EQ(session_->invoke("window:is_visible", Json::object())["ok"], true);
}

// Runs xdotool with `args`; true when it succeeded.
bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

TEST_F(PagePolicyTest, AnAddressDroppedOnTheWindowIsNotOpened) {
  start_page();
  session_->run("window.__marker = 'same page'; return 1;");
  // WebKit itself refuses to show a file: address in the page; an http: one it would go
  // to, so the navigation lock is what keeps the page.
  const std::string uri = server_.url() + "/dropped.html";
  const fs::path said = dir_.path() / "drag.txt";
  ProgramProcess source({ZORV_DRAG_SOURCE, uri}, {}, said, "/usr/bin/python3");
  auto drag_said = [&](const std::string& line) {
    return eventually([&] { return read_text(said).find(line + "\n") != std::string::npos; });
  };
  ASSERT_TRUE(drag_said("shown")) << read_text(said);
  // Press on the source and move until its drag begins, then onto the middle of the
  // program's window (centred on the screen) until the page accepts it, and let go.
  const Json rect = session_->command("GET", "/window/rect");
  const int x = rect["x"].get<int>() + rect["width"].get<int>() / 2;
  const int y = rect["y"].get<int>() + rect["height"].get<int>() / 2;
  ASSERT_TRUE(xdotool("mousemove 40 40 mousedown 1"));
  int step = 0;
  ASSERT_TRUE(eventually([&] {
    ++step;
    return xdotool("mousemove " + std::to_string(40 + step % 20) + " 50") &&
           read_text(said).find("begun\n") != std::string::npos;
  })) << read_text(said);
  ASSERT_TRUE(eventually([&] {
    ++step;
    return xdotool("mousemove " + std::to_string(x + step % 9) + " " + std::to_string(y)) &&
           read_text(said).find("accepted\n") != std::string::npos;
  })) << read_text(said);
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(drag_said("ended")) << read_text(said);
  ASSERT_TRUE(log_has("refused to leave the app for " + uri)) << app_log();
  EXPECT_TRUE(server_.requests_to("/dropped.html").empty());
  EXPECT_EQ(session_->command("GET", "/url"), "zorv://app/index.html");
  EXPECT_EQ(session_->run("return window.__marker"), "same page");
}

TEST_F(PagePolicyTest, APageOfAnotherOriginCallsNothing) {
  // A file the window was made to open, as a dropped file would be, and the test server.
  const fs::path other = dir_.path() / "other.html";
  std::ofstream(other) << "<!doctype html><title>Other</title><p>another page</p>";
  for (const std::string& url : {"file://" + other.string(), server_.url() + "/"}) {
    SCOPED_TRACE(url);
    start(url, "!!window.zorv && location.href === " + Json(url).dump());
    for (const char* command : {"snapshot", "path:join", "window:title"}) {
      const Json outcome = session_->invoke(command, {{"parts", {"a"}}});
      EXPECT_EQ(outcome["err"], std::string("Command ") + command + " not allowed by ACL")
          << outcome.dump();
    }
    ASSERT_TRUE(log_has("refused snapshot from " + url)) << app_log();
    session_.reset();
    driver_.reset();
  }
}

}  // namespace
}  // namespace zorv::shell::testing
