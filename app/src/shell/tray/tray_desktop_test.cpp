// The tray of the running program as a tray host sees it: a session bus with a stand-in
// StatusNotifierWatcher, the item read, clicked and activated over D-Bus, the window on a
// real display, the page driven by WebKitWebDriver, the real keyring, the test server and a
// recorder as the default handler of folders. Runs under testing/desktop-session.sh.
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "harness/test_server.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/bus_service.h"
#include "shell/testing/tray_bus.h"
#include "shell/testing/webdriver.h"
#include "shell/testing/x_windows.h"
#include "shell/tray/tray_icon_paint.h"
#include "shell/tray/tray_icon_pixmap.h"

namespace zorv::shell::testing {
namespace {

namespace fs = std::filesystem;

struct Shown {
  std::string label;
  bool enabled;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Shown& s) {
  return o << "{" << s.label << ", " << s.enabled << "}";
}
std::vector<Shown> shown(const std::vector<MenuEntry>& entries) {
  std::vector<Shown> out;
  for (const MenuEntry& e : entries) out.push_back({e.label, e.enabled});
  return out;
}

// The item's IconPixmap while it shows the static icon of `state`.
std::vector<TrayBus::Pixmap> static_picture(IconState state) {
  return {{32, 32, argb32_pixels(paint_tray_icon(state, 0))}};
}

// The picture files under `dir`, at any depth.
std::vector<fs::path> pictures_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().extension() == ".png") out.push_back(it->path());
  }
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  virtual void prepare() {}
  void SetUp() override {
    prepare();
    make_opener_recorder();
    driver_ = std::make_unique<WebDriver>(
        std::map<std::string, std::string>{{"ZORV_SYNC_STATE", state().string()},
                                           {"ZORV_SYNC_AUTOMATION", "1"},
                                           {"ASAN_OPTIONS", "detect_leaks=0"},
                                           {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                           {"XDG_CONFIG_HOME", (dir_.path() / "config").string()}},
        dir_.path() / "output.txt");
    session_ = std::make_unique<Session>(*driver_, ZORV_TEST_PROGRAM);
    ASSERT_TRUE(eventually([&] {
      return session_->run("return document.documentElement.dataset.loaded === 'true'") == true;
    }));
    tray_ = std::make_unique<TrayBus>(watcher_);
  }
  void TearDown() override {
    tray_.reset();
    session_.reset();
    driver_.reset();
  }
  fs::path state() const { return dir_.path() / "state"; }
  fs::path opened() const { return dir_.path() / "opened.txt"; }

  // The program's user folders make a recorder the default handler of folders: what it
  // opens lands in opened().
  void make_opener_recorder() {
    const fs::path recorder = dir_.path() / "record";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string()
                            << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    fs::create_directories(dir_.path() / "data" / "applications");
    std::ofstream(dir_.path() / "data" / "applications" / "zorv-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec="
        << recorder.string() << " %u\nMimeType=inode/directory;\n";
    fs::create_directories(dir_.path() / "config");
    std::ofstream(dir_.path() / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=zorv-test-recorder.desktop\n";
  }

  // Waits until the entry labelled `label` exists with `enabled`, and gives it.
  std::optional<MenuEntry> wait_entry(const std::string& label, bool enabled) {
    std::optional<MenuEntry> e;
    eventually([&] { return (e = tray_->find(label)) && e->enabled == enabled; });
    if (e && e->enabled != enabled) return std::nullopt;
    return e;
  }
  void click(const std::string& label) {
    std::optional<MenuEntry> e = tray_->find(label);
    ASSERT_TRUE(e) << label;
    tray_->click(e->id);
  }
  // The picture the icon shows now.
  std::vector<TrayBus::Pixmap> icon() { return tray_->icon(); }
  // The session's runtime folder, which the program shares.
  static fs::path runtime_dir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return dir != nullptr ? dir : "";
  }

  zorv::testing::TempDir dir_;
  BusService watcher_{ZORV_SNI_WATCHER, dir_.path()};
  XServer x_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<TrayBus> tray_;
};

TEST_F(TrayTest, SignedOutMenuHasItsTwelveEntriesAndSettingsShowsTheWindowOnSettings) {
  ASSERT_TRUE(wait_entry("Not signed in", false));
  EXPECT_EQ(shown(tray_->layout()), (std::vector<Shown>{{"Not signed in", false},
                                                        {"", true},
                                                        {"Open Zorv Sync", true},
                                                        {"Open Zorv on the web", false},
                                                        {"Open folder", false},
                                                        {"", true},
                                                        {"Pause syncing", false},
                                                        {"Sync now", false},
                                                        {"", true},
                                                        {"Check for updates", false},
                                                        {"Settings…", true},
                                                        {"Quit Zorv Sync", true}}));
  EXPECT_EQ(tray_->property("Id"), "main");
  EXPECT_EQ(tray_->property("Title"), "Zorv Sync");
  EXPECT_TRUE(eventually([&] { return tray_->tooltip() == "Zorv Sync: Not signed in"; }))
      << tray_->tooltip();
  // The icon shows the static SignedOut picture, handed over in memory.
  EXPECT_TRUE(eventually([&] { return icon() == static_picture(IconState::SignedOut); }));

  // Closing hides the window; a left click on the icon shows it again.
  const pid_t pid = tray_->owner_pid();
  std::optional<WindowInfo> window;
  ASSERT_TRUE(eventually([&] { return (window = x_.shown_window(pid)).has_value(); }));
  x_.request_close(window->id);
  ASSERT_TRUE(eventually([&] { return !x_.shown_window(pid); }));
  ASSERT_TRUE(tray_->activate());
  ASSERT_TRUE(eventually([&] { return (window = x_.shown_window(pid)).has_value(); }));

  // Closed again, "Settings…" shows it and sends the page to settings.
  x_.request_close(window->id);
  ASSERT_TRUE(eventually([&] { return !x_.shown_window(pid); }));
  session_->run(
      "window.views = []; window.zorv.listen('navigate', (v) => window.views.push(v));"
      "return 1;");
  click("Settings…");
  EXPECT_TRUE(eventually([&] { return x_.shown_window(pid).has_value(); }));
  EXPECT_TRUE(eventually([&] { return session_->run("return window.views") == Json{"settings"}; }));
}

// Signed in with the global pause on and one pair whose folder name holds "_".
class SignedInTrayTest : public TrayTest {
 protected:
  static constexpr const char* kPair = "aaaaaaaaaaaaaaaa";
  void prepare() override {
    server_.add_user("alice", "secret-pw");
    server_.mkdir("/Docs");
    fs::create_directories(local_);
    AgentConfig c;
    c.server_url = server_.url();
    c.username = "alice";
    c.device_id = "0123456789abcdef";
    c.device_name = "Test Laptop";
    c.paused = paused_;
    c.pairs.push_back(PairConfig{kPair, local_, "/Docs", Mode::TwoWay, FirstSync::Merge, false});
    fs::create_directories(state());
    ASSERT_TRUE(save_config(c, state()));
    secret::KeyringStore keyring;
    ASSERT_TRUE(secret::store_token(keyring, server_.issue_token("alice")));
  }
  std::string paths() {
    std::string out;
    for (const auto& r : server_.requests()) out += r.method + " " + r.path + "\n";
    return out;
  }
  bool config_paused() {
    Result<std::optional<AgentConfig>> c = load_config(state());
    return c && *c && (**c).paused;
  }
  // The folder's label as the menu carries it: "_" doubled, as dbusmenu mnemonics need.
  std::string folder_label() const {
    std::string out;
    for (char ch : local_.string()) {
      out += ch;
      if (ch == '_') out += '_';
    }
    return out;
  }

  zorv::testing::TestServer server_;
  fs::path local_ = dir_.path() / "My_Docs";
  bool paused_ = true;
};

TEST_F(SignedInTrayTest, PausedReadsResumeAndThePauseSyncAndFolderItemsWork) {
  ASSERT_TRUE(wait_entry("Resume syncing", true));
  EXPECT_FALSE(tray_->find("Sync now")->enabled);
  EXPECT_TRUE(tray_->find("Open Zorv on the web")->enabled);
  std::optional<MenuEntry> folders = wait_entry("Open folder", true);
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->children.size(), 1u);
  EXPECT_EQ(folders->children[0].label, folder_label());

  click("Resume syncing");
  EXPECT_TRUE(wait_entry("Pause syncing", true));
  EXPECT_TRUE(wait_entry("Sync now", true));
  EXPECT_FALSE(config_paused());

  // A pass the user asks for reaches the server: it asks for the changes since the last.
  ASSERT_TRUE(eventually([&] { return !server_.requests_to("/api/v1/changes").empty(); }))
      << paths();
  server_.clear_requests();
  click("Sync now");
  EXPECT_TRUE(eventually([&] { return !server_.requests_to("/api/v1/changes").empty(); }))
      << paths();

  tray_->click(folders->children[0].id);
  EXPECT_TRUE(eventually([&] { return read_text(opened()).find("My_Docs") != std::string::npos; }));
}

class SyncingTrayTest : public SignedInTrayTest {
 protected:
  void prepare() override {
    paused_ = false;
    SignedInTrayTest::prepare();
    // Every upload waits until the test lets it go: the engine stays syncing.
    server_.add_fault({{"path", "/api/v1/uploads*"}, {"hold", "up"}, {"times", -1}});
    std::ofstream(local_ / "note.txt") << "hello";
  }
};

TEST_F(SyncingTrayTest, TheIconSpinsWhileSyncingAndTheStaticPictureFollows) {
  // About 25 frames a second while the upload is held, each one a new IconPixmap.
  ASSERT_TRUE(eventually([&] { return tray_->new_icons() >= 50; })) << tray_->new_icons();
  std::vector<std::vector<TrayBus::Pixmap>> seen{icon()};
  ASSERT_TRUE(eventually([&] {
    std::vector<TrayBus::Pixmap> now = icon();
    if (now != seen.back()) seen.push_back(std::move(now));
    return seen.size() >= 3;
  }));
  for (const auto& frame : seen) {
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0].width, 32);
    EXPECT_EQ(frame[0].height, 32);
    EXPECT_EQ(frame[0].argb.size(), 32u * 32u * 4u);
  }
  // No picture goes through a file.
  ASSERT_FALSE(runtime_dir().empty());
  EXPECT_EQ(pictures_under(runtime_dir()), std::vector<fs::path>{});
  server_.clear_faults();
  EXPECT_TRUE(eventually([&] { return !server_.stat("/Docs/note.txt").is_null(); }));
  EXPECT_EQ(server_.content("/Docs/note.txt"), "hello");
  // The motion coasts to a stop, then the static picture of the state shows.
  EXPECT_TRUE(eventually([&] { return icon() == static_picture(IconState::Idle); }));
}

TEST(TrayQuitTest, QuitWithAnEngineThatIgnoresStopEndsWithZeroAndFreesTheLock) {
  zorv::testing::TempDir dir;
  BusService watcher(ZORV_SNI_WATCHER, dir.path());
  zorv::testing::TestServer server;
  server.add_user("alice", "secret-pw");
  AgentConfig c;
  c.server_url = server.url();
  c.username = "alice";
  c.device_id = "0123456789abcdef";
  c.device_name = "Test Laptop";
  const fs::path state = dir.path() / "state";
  fs::create_directories(state);
  ASSERT_TRUE(save_config(c, state));
  secret::KeyringStore keyring;
  ASSERT_TRUE(secret::store_token(keyring, server.issue_token("alice")));
  const std::map<std::string, std::string> env{{"ZORV_SYNC_STATE", state.string()},
                                               {"ASAN_OPTIONS", "detect_leaks=0"},
                                               {"ZORV_TEST_ENGINE_IGNORES_STOP", "1"}};
  ProgramProcess running({"--background"}, env, dir.path() / "output.txt");
  {
    TrayBus tray(watcher);
    std::optional<MenuEntry> quit;
    ASSERT_TRUE(eventually([&] { return (quit = tray.find("Quit Zorv Sync")).has_value(); }));
    // The tray is up before the keyring has answered: the profile's request follows the
    // engine's start.
    ASSERT_TRUE(eventually([&] { return !server.requests_to("/api/v1/me").empty(); }));
    tray.click(quit->id);
  }
  EXPECT_EQ(running.wait_for_exit(), 0) << read_text(dir.path() / "output.txt");
  EXPECT_NE(read_text(state / "app.log").find("the sync engine didn't stop within 5 s"),
            std::string::npos);
  // The next start is the running copy: it builds a tray of its own.
  ProgramProcess next({"--background"}, env, dir.path() / "output2.txt");
  TrayBus second(watcher, 1);
  EXPECT_EQ(second.owner_pid(), next.pid());
}

}  // namespace
}  // namespace zorv::shell::testing
