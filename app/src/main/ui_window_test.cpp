// zorv-sync with the web UI it embeds, in the real window driven by WebKitWebDriver: the
// page draws under the program's policy, signed in its side bar marks the current view,
// every button has a name and Tab walks the side bar in order, light and dark; the
// Activity list draws what it holds as entries come in, the code step of the sign-in
// keeps its error and button in sight at the usual and the smallest size, the first
// Settings visit shows the start-at-login entry, and Browse… opens right after typing.
// Saves a screenshot of each look. Runs under the desktop session script.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "config/config.h"
#include "harness/test_server.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/page_rendering.h"
#include "shell/testing/page_user.h"
#include "shell/testing/program_process.h"
#include "shell/testing/screenshot.h"
#include "shell/testing/webdriver.h"
#include "shell/testing/x_windows.h"

// Xlib's macro of that name would hide ::testing::Bool.
#undef Bool

namespace zorv::shell::testing {
namespace {

namespace fs = std::filesystem;

void save_screenshot(Session& s, const std::string& name) {
  ASSERT_TRUE(save_screenshot_when_drawn(s, fs::path(ZORV_SCREENSHOT_DIR) / (name + ".png")));
}

// The test server, a state folder and the program under WebDriver.
class WindowTest : public ::testing::Test {
 protected:
  // Signed in as alice, with Docs synced to /Docs.
  void prepare_signed_in() {
    server_.add_user("alice", "secret-pw");
    server_.mkdir("/Docs");
    fs::create_directories(docs());
    AgentConfig c;
    c.server_url = server_.url();
    c.username = "alice";
    c.device_id = "0123456789abcdef";
    c.device_name = "Test Laptop";
    c.pairs.push_back(
        PairConfig{"aaaaaaaaaaaaaaaa", docs(), "/Docs", Mode::TwoWay, FirstSync::Merge, false});
    fs::create_directories(dir_.path() / "state");
    ASSERT_TRUE(save_config(c, dir_.path() / "state"));
    secret::KeyringStore keyring;
    ASSERT_TRUE(secret::store_token(keyring, server_.issue_token("alice")));
  }
  void start(std::map<std::string, std::string> env = {}) {
    env.merge(
        std::map<std::string, std::string>{{"ZORV_SYNC_STATE", (dir_.path() / "state").string()},
                                           {"ZORV_SYNC_AUTOMATION", "1"},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}});
    driver_ = std::make_unique<WebDriver>(env, dir_.path() / "output.txt");
    session_ = std::make_unique<Session>(*driver_, ZORV_PROGRAM);
    user_ = std::make_unique<PageUser>(*session_);
  }
  void TearDown() override {
    if (HasFailure()) {
      if (session_) save_failure_screenshot(*session_, ZORV_SCREENSHOT_DIR);
      std::cerr << read_text(dir_.path() / "output.txt")
                << read_text(dir_.path() / "state" / "app.log");
    }
  }
  fs::path docs() const { return dir_.path() / "Docs"; }
  // Waits until the page holds the signed-in layout.
  bool signed_in_layout() {
    return eventually([&] {
      return session_->run(
                 "return !!document.querySelector('[aria-current=\"page\"]') &&"
                 " document.body.textContent.includes('Docs')") == true;
    });
  }

  zorv::testing::TestServer server_;
  zorv::testing::TempDir dir_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<PageUser> user_;
};

class UiWindowTest : public WindowTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    prepare_signed_in();
    std::map<std::string, std::string> env;
    // GTK's dark variant is what WebKit reports to the page as the dark preference.
    if (GetParam()) env["GTK_THEME"] = "Adwaita:dark";
    start(env);
  }
};

TEST_P(UiWindowTest, TheSignedInLayoutDrawsWithNamedControlsInTabOrder) {
  const bool dark = GetParam();
  const std::string look = dark ? "dark" : "light";
  ASSERT_TRUE(eventually([&] {
    return session_->run(
               "return !!document.querySelector('[aria-current=\"page\"]') &&"
               " document.body.textContent.includes('Docs')") == true;
  })) << read_text(dir_.path() / "output.txt");
  EXPECT_EQ(session_->run("return matchMedia('(prefers-color-scheme: dark)').matches"), dark);
  EXPECT_EQ(session_->run("return document.querySelector('[aria-current=\"page\"]').textContent"),
            "Overview");
  // The style sheet applied: the side bar is white in light and dark grey in dark.
  EXPECT_EQ(
      session_->run("return getComputedStyle(document.querySelector('aside')).backgroundColor"),
      dark ? "oklch(0.21 0.006 285.88501)" : "rgb(255, 255, 255)");
  // Every button has a name, icon-only ones by their label.
  EXPECT_EQ(session_->run("return [...document.querySelectorAll('button')]"
                          ".filter((b) => !(b.getAttribute('aria-label') || b.textContent.trim()))"
                          ".map((b) => b.outerHTML)"),
            Json::array());
  save_screenshot(*session_, "layout-" + look);
  // Without a GPU the page is painted on the CPU: its web process, with the layout drawn,
  // runs none of the threads of Mesa's software GL (llvmpipe), which composited it at
  // several times the program's own CPU while a sync ran.
  if (!shell::has_render_node("/dev/dri")) {
    EXPECT_NE(read_text(dir_.path() / "state" / "app.log").find("the page is painted on the CPU"),
              std::string::npos);
    const std::vector<pid_t> program = children_of(driver_->pid());
    ASSERT_EQ(program.size(), 1u);
    const std::vector<pid_t> web = web_processes(program[0]);
    ASSERT_FALSE(web.empty());
    for (const pid_t p : web) {
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task")) {
        EXPECT_EQ(read_text(task.path() / "comm").rfind("llvmpipe", 0), std::string::npos)
            << "web process " << p << " thread " << task.path().filename();
      }
    }
    // And the page was told so: its pulses change in steps, its bars don't glide.
    EXPECT_EQ(session_->run("const d = document.createElement('div');"
                            "d.className = 'animate-pulse transition-[width]';"
                            "document.body.append(d);"
                            "const s = getComputedStyle(d);"
                            "const got = [document.documentElement.dataset.painting,"
                            " s.animationTimingFunction, s.transitionDuration];"
                            "d.remove(); return got;"),
              Json::array({"cpu", "steps(4)", "0s"}));
  }
  // Tab from the document's start reaches the side bar's views in their order, each with
  // a visible focus ring.
  session_->run("document.activeElement.blur(); return 1;");
  Json order = Json::array();
  for (int i = 0; i < 5; ++i) {
    session_->command("POST", "/actions",
                      {{"actions",
                        {{{"type", "key"},
                          {"id", "keyboard"},
                          {"actions",
                           {{{"type", "keyDown"}, {"value", "\uE004"}},
                            {{"type", "keyUp"}, {"value", "\uE004"}}}}}}}});
    order.push_back(session_->run(
        "const e = document.activeElement; const s = getComputedStyle(e);"
        "return [e.textContent.trim(), s.outlineStyle !== 'none' || s.boxShadow !== 'none'];"));
    if (i == 0) save_screenshot(*session_, "layout-focus-" + look);
  }
  EXPECT_EQ(order, Json::parse(R"([["Overview",true],["Folders",true],["Conflicts",true],
      ["Activity",true],["Settings",true]])"));
}

// A config.json damaged from outside: the sign-in screen says why this computer is
// signed out and where the unreadable file was kept.
TEST(UiWindowSignInTest, ADamagedConfigJsonIsToldOnTheSignInScreen) {
  zorv::testing::TempDir dir;
  const fs::path state = dir.path() / "state";
  fs::create_directories(state);
  { std::ofstream(state / "config.json") << "{\n  \"serverUrl\": \"https://zorv.exa"; }
  WebDriver driver({{"ZORV_SYNC_STATE", state.string()},
                    {"ZORV_SYNC_AUTOMATION", "1"},
                    {"ASAN_OPTIONS", "detect_leaks=0"}},
                   dir.path() / "output.txt");
  Session session(driver, ZORV_PROGRAM);
  ASSERT_TRUE(eventually([&] {
    return session.run("return !!document.querySelector('[role=alert]')") == true;
  })) << read_text(dir.path() / "output.txt");
  const Json text = session.run("return document.querySelector('[role=alert]').textContent");
  ASSERT_TRUE(text.is_string());
  const std::string shown = text.get<std::string>();
  EXPECT_TRUE(shown.starts_with("You were signed out because your settings file couldn't be read"))
      << shown;
  EXPECT_NE(shown.find((state / "config.json.damaged-").string()), std::string::npos) << shown;
  EXPECT_EQ(session.run("return !!document.querySelector('input[type=password]')"), true);
  save_screenshot(session, "sign-in-damaged-config");
}

INSTANTIATE_TEST_SUITE_P(Looks, UiWindowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

class SignedInWindowTest : public WindowTest {
 protected:
  void SetUp() override { prepare_signed_in(); }
};

// Twelve files written at once, then one edit on the server: the Activity list holds each
// entry once, the edit at the top, and the window draws it (WebKitGTK once left rows whose
// text changed in place as they were: one name twice, two missing).
TEST_F(SignedInWindowTest, ActivityDrawsTheRowsItHoldsAsEntriesArrive) {
  start();
  ASSERT_TRUE(signed_in_layout());
  for (int i = 1; i <= 12; ++i) {
    std::ofstream(docs() / ("r" + std::to_string(i) + ".bin")) << "file " << i;
  }
  ASSERT_TRUE(eventually([&] {
    for (int i = 1; i <= 12; ++i) {
      if (!server_.stat("/Docs/r" + std::to_string(i) + ".bin").is_object()) return false;
    }
    return true;
  }));
  user_->go_to("Activity");
  const std::string rows_script =
      "return [...document.querySelectorAll('main .divide-y > div')]"
      "  .map((r) => [...r.querySelectorAll('p, span')].map((e) => e.textContent).join('\\n'))";
  // The list holds at least `files` rows of the files, one of them beginning with `row`.
  auto holds = [&](int files, const std::string& row) {
    return eventually([&] {
      const Json rows = session_->run(rows_script);
      int seen = 0;
      bool found = row.empty();
      for (const Json& r : rows) {
        const std::string text = r.get<std::string>();
        seen += text.find(".bin") != std::string::npos;
        found = found || text.starts_with(row);
      }
      return seen >= files && found;
    });
  };
  ASSERT_TRUE(holds(12, "")) << session_->run(rows_script).dump();
  server_.put_file("/Docs/r10.bin", "edited on the server");
  ASSERT_TRUE(holds(13, "r10.bin\nDownloaded")) << session_->run(rows_script).dump();
  // Every file once as uploaded, the edited one once more as downloaded, at the top.
  const Json rows = session_->run(rows_script);
  std::multiset<std::string> names;
  for (const Json& r : rows) {
    const std::string text = r.get<std::string>();
    if (text.find(".bin\n") != std::string::npos) names.insert(text.substr(0, text.find('\n')));
  }
  std::multiset<std::string> want{"r10.bin"};
  for (int i = 1; i <= 12; ++i) want.insert("r" + std::to_string(i) + ".bin");
  EXPECT_EQ(names, want);
  EXPECT_TRUE(rows[0].get<std::string>().starts_with("r10.bin\nDownloaded")) << rows.dump();
  // What the window draws, in place and afresh (another view and back), for a person to
  // compare with the rows above: a screenshot may lag a drawing behind the document (one
  // showed the side bar's previous view marked), so pixels are not compared here.
  save_screenshot(*session_, "activity-in-place");
  user_->go_to("Overview");
  user_->go_to("Activity");
  ASSERT_TRUE(holds(13, "r10.bin\nDownloaded"));
  save_screenshot(*session_, "activity-afresh");
}

// Closed, the window releases its page once the (shortened) wait is over, and its web
// process ends; a second launch shows it again: the page is made anew on the view it
// showed, draws the signed-in layout, and answers calls through the bridge.
TEST_F(SignedInWindowTest, AHiddenWindowReleasesItsPageAndMakesItAgainOnItsLastView) {
  start({{"ZORV_SYNC_RELEASE_PAGE_AFTER_MS", "300"}});
  ASSERT_TRUE(signed_in_layout());
  user_->go_to("Folders");
  ASSERT_TRUE(eventually([&] {
    return session_->run("return document.querySelector('[aria-current=\"page\"]').textContent") ==
           "Folders";
  }));
  const std::vector<pid_t> program = children_of(driver_->pid());
  ASSERT_EQ(program.size(), 1u);
  const std::vector<pid_t> first_web = web_processes(program[0]);
  ASSERT_FALSE(first_web.empty());

  XServer x;
  const std::optional<WindowInfo> shown = x.shown_window(program[0]);
  ASSERT_TRUE(shown);
  x.request_close(shown->id);
  const fs::path log = dir_.path() / "state" / "app.log";
  ASSERT_TRUE(
      eventually([&] { return read_text(log).find("its page is released") != std::string::npos; }));
  // The page's process ends with the view.
  EXPECT_TRUE(eventually([&] {
    for (const pid_t p : web_processes(program[0])) {
      if (std::find(first_web.begin(), first_web.end(), p) != first_web.end()) return false;
    }
    return true;
  }));

  ProgramProcess second(
      {},
      {{"ZORV_SYNC_STATE", (dir_.path() / "state").string()}, {"ASAN_OPTIONS", "detect_leaks=0"}},
      dir_.path() / "second.txt", ZORV_PROGRAM);
  EXPECT_EQ(second.wait_for_exit(), 0);
  EXPECT_TRUE(eventually([&] { return x.shown_window(program[0]).has_value(); }));
  // The driver follows the new view as a window of its own.
  Json handles;
  std::string last;
  ASSERT_TRUE(eventually([&] {
    handles = session_->command("GET", "/window/handles");
    if (handles.size() != 1) return false;
    try {
      session_->command("POST", "/window", {{"handle", handles[0]}});
      return session_->run("return !!window.zorv") == true;
    } catch (const std::runtime_error& e) {
      last = e.what();
      return false;
    }
  })) << handles.dump()
      << " " << last;
  ASSERT_TRUE(signed_in_layout());
  EXPECT_EQ(session_->run("return document.querySelector('[aria-current=\"page\"]').textContent"),
            "Folders");
  const Json snapshot = session_->invoke("snapshot", Json::object());
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
  EXPECT_TRUE(snapshot["ok"]["signedIn"] == true) << snapshot.dump();
  save_screenshot(*session_, "page-made-again");
  user_->go_to("Overview");
  EXPECT_TRUE(eventually([&] {
    return session_->run("return document.querySelector('[aria-current=\"page\"]').textContent") ==
           "Overview";
  }));
}

// The start-at-login entry exists before the program starts: the first Settings visit
// shows the switch on.
TEST_F(SignedInWindowTest, TheFirstSettingsVisitShowsTheStartAtLoginEntry) {
  const fs::path config = dir_.path() / "config";
  fs::create_directories(config / "autostart");
  std::ofstream(config / "autostart" / "io.travolix.zorv.sync.desktop")
      << "[Desktop Entry]\nType=Application\nName=Zorv Sync\nExec=zorv-sync --background\n";
  start({{"XDG_CONFIG_HOME", config.string()}});
  ASSERT_TRUE(signed_in_layout());
  user_->go_to("Settings");
  const std::string on =
      "//button[@role='switch' and @aria-label='Start Zorv Sync when you sign in' and"
      " @aria-checked='true' and not(@disabled)]";
  EXPECT_FALSE(user_->find(on).empty());
  save_screenshot(*session_, "settings-start-at-login");
}

// Browse… opens the server folder picker right after typing in the server field.
TEST_F(SignedInWindowTest, BrowseOpensThePickerRightAfterTypingTheServerFolder) {
  server_.mkdir("/Photos");
  start();
  ASSERT_TRUE(signed_in_layout());
  user_->go_to("Folders");
  user_->press("Add folder");
  const std::string remote = user_->find("//input[@id='add-remote']");
  session_->command("POST", "/element/" + remote + "/value", {{"text", "/Pho"}});
  user_->press("Browse…");
  EXPECT_FALSE(
      user_->find("//*[@role='dialog' and .//*[normalize-space()='Choose a folder in Zorv']]")
          .empty());
  EXPECT_TRUE(user_->shows("Photos"));
  save_screenshot(*session_, "add-folder-browse");
}

// Signed out, with an account that asks for its code.
class TwoFactorWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    server_.add_user("carol", "carol pw", "123456");
    // The first sign-in turns start at login on: in this test's own folder.
    start({{"XDG_CONFIG_HOME", (dir_.path() / "config").string()}});
  }
};

// A wrong code at 840 × 620 and again at the smallest size, 640 × 480: the code field, the
// error and the Sign in button are in sight each time.
TEST_F(TwoFactorWindowTest, TheCodeStepKeepsItsErrorAndButtonInSight) {
  const std::string wrong =
      "That code is wrong. Use the newest code from your app, or a recovery code.";
  user_->type("Server address", server_.url());
  user_->type("Username", "carol");
  user_->type("Password", "carol pw");
  // Whether the page ever goes blank from the first Sign in click until signed in.
  session_->run(
      "window.__blank = false; const root = document.getElementById('root');"
      "new MutationObserver(() => { if (!root.firstElementChild || !document.body.innerText.trim())"
      "  window.__blank = true; }).observe(document.body, {childList: true, subtree: true});"
      "return 1;");
  user_->press("Sign in");
  const std::string in_sight =
      "const seen = (e) => { const r = e.getBoundingClientRect();"
      "  return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth; };"
      "return [seen(document.querySelector('input[autocomplete=one-time-code]')),"
      "  seen(document.querySelector('[role=alert]')),"
      "  seen(document.querySelector('button[type=submit]'))];";
  struct Size {
    int width, height;
    const char* code;
  };
  for (const Size size : {Size{840, 620, "000000"}, Size{640, 480, "111111"}}) {
    const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    SCOPED_TRACE(name);
    const Json rect =
        session_->command("POST", "/window/rect", {{"width", size.width}, {"height", size.height}});
    ASSERT_EQ(rect["width"], size.width);
    ASSERT_EQ(rect["height"], size.height);
    user_->type("Code from your authenticator app", size.code);
    user_->press("Sign in");
    ASSERT_TRUE(user_->shows(wrong));
    session_->run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(1)));");
    EXPECT_EQ(session_->run(in_sight), Json::parse("[true, true, true]"));
    save_screenshot(*session_, "two-factor-" + name);
  }
  user_->type("Code from your authenticator app", "123456");
  user_->press("Sign in");
  ASSERT_TRUE(eventually([&] {
    return session_->run("return !!document.querySelector('[aria-current=\"page\"]')") == true;
  }));
  EXPECT_EQ(session_->run("return window.__blank"), false);
}

}  // namespace
}  // namespace zorv::shell::testing
