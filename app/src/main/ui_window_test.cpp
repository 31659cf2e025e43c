// zorv-sync with the web UI it embeds, in the real window driven by WebKitWebDriver: the
// page draws under the program's policy, signed in its side bar marks the current view,
// every button has a name and Tab walks the side bar in order, light and dark. Saves a
// screenshot of each look. Runs under the desktop session script.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "harness/test_server.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/webdriver.h"

namespace zorv::shell::testing {
namespace {

namespace fs = std::filesystem;

void save_screenshot(Session& s, const std::string& name) {
  ASSERT_TRUE(save_screenshot_when_drawn(s, fs::path(ZORV_SCREENSHOT_DIR) / (name + ".png")));
}

class UiWindowTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_.add_user("alice", "secret-pw");
    server_.mkdir("/Docs");
    fs::create_directories(dir_.path() / "Docs");
    AgentConfig c;
    c.server_url = server_.url();
    c.username = "alice";
    c.device_id = "0123456789abcdef";
    c.device_name = "Test Laptop";
    c.pairs.push_back(PairConfig{"aaaaaaaaaaaaaaaa", dir_.path() / "Docs", "/Docs", Mode::TwoWay,
                                 FirstSync::Merge, false});
    fs::create_directories(dir_.path() / "state");
    ASSERT_TRUE(save_config(c, dir_.path() / "state"));
    secret::KeyringStore keyring;
    ASSERT_TRUE(secret::store_token(keyring, server_.issue_token("alice")));
    std::map<std::string, std::string> env{{"ZORV_SYNC_STATE", (dir_.path() / "state").string()},
                                           {"ZORV_SYNC_AUTOMATION", "1"},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}};
    // GTK's dark variant is what WebKit reports to the page as the dark preference.
    if (GetParam()) env["GTK_THEME"] = "Adwaita:dark";
    driver_ = std::make_unique<WebDriver>(env, dir_.path() / "output.txt");
    session_ = std::make_unique<Session>(*driver_, ZORV_PROGRAM);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << read_text(dir_.path() / "output.txt");
  }

  zorv::testing::TestServer server_;
  zorv::testing::TempDir dir_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<Session> session_;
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

}  // namespace
}  // namespace zorv::shell::testing
