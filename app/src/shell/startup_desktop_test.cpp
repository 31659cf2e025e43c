// The program's start as a user sees it, on a real display (Xvfb) with a real keyring:
// which window shows, its size and hints, closing it, second launches, a copy killed with
// SIGKILL, simultaneous starts, a start in the background with and without a tray host, and
// a set-up that fails. Runs under testing/desktop-session.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "config/config.h"
#include "harness/test_server.h"
#include "secret/keyring_store.h"
#include "secret/token.h"
#include "shell/testing/bus_service.h"
#include "shell/testing/program_process.h"
#include "shell/testing/tray_bus.h"
#include "shell/testing/x_windows.h"

namespace zorv::shell::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStarting = "Zorv Sync 0.11.1 starting";

class StartupTest : public ::testing::Test {
 protected:
  fs::path state() const { return dir_.path() / "state"; }
  fs::path app_log() const { return state() / "app.log"; }

  std::unique_ptr<ProgramProcess> start(const std::vector<std::string>& args,
                                        std::map<std::string, std::string> env = {}) {
    env["ZORV_SYNC_STATE"] = state().string();
    // The program's own leak check would report GTK's and WebKit's one-time blocks.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    env["ZORV_SYNC_AUTOMATION"] = "";
    return std::make_unique<ProgramProcess>(args, env, dir_.path() / "output.txt");
  }

  // Signed in as the keyring recipe has it: config.json and the token stored before the
  // start.
  void sign_in() {
    server_.add_user("alice", "secret-pw");
    AgentConfig c;
    c.server_url = server_.url();
    c.username = "alice";
    c.device_id = "0123456789abcdef";
    c.device_name = "Test Laptop";
    fs::create_directories(state());
    ASSERT_TRUE(save_config(c, state()));
    secret::KeyringStore keyring;
    ASSERT_TRUE(secret::store_token(keyring, server_.issue_token("alice")));
  }

  std::optional<WindowInfo> wait_shown(ProgramProcess& p) {
    std::optional<WindowInfo> shown;
    eventually([&] { return !p.running() || (shown = x_.shown_window(p.pid())).has_value(); });
    return shown;
  }
  bool log_has(const std::string& text, size_t times = 1) {
    return eventually([&] { return count_of(read_text(app_log()), text) >= times; });
  }
  std::string output() { return read_text(dir_.path() / "output.txt"); }

  zorv::testing::TempDir dir_;
  zorv::testing::TestServer server_;
  XServer x_;
};

TEST_F(StartupTest, BackgroundWhileSignedInStaysHiddenWithoutAPageUntilASecondLaunch) {
  sign_in();
  BusService tray_host(ZORV_SNI_WATCHER, dir_.path());
  auto running = start({"--background"});
  ASSERT_TRUE(log_has("started in the background: the window stays hidden")) << output();
  EXPECT_FALSE(x_.shown_window(running->pid()));
  ASSERT_TRUE(running->running());
  // Hidden from the start, the program makes no page: no web process, and none of the
  // GL vendor libraries (Mesa here) that WebKit loads into the program.
  EXPECT_EQ(web_processes(running->pid()), std::vector<pid_t>{});
  EXPECT_EQ(read_text("/proc/" + std::to_string(running->pid()) + "/maps").find("libEGL_"),
            std::string::npos);
  EXPECT_EQ(count_of(read_text(app_log()), "its page is made"), 0u);

  // A second launch never rotates app.log, even one far above the rotation size.
  {
    std::ofstream pad(app_log(), std::ios::app);
    pad << std::string(6 * 1024 * 1024, 'x') << "\n";
  }
  {
    std::ofstream old(state() / "app.log.1");
    old << "the last run's log\n";
  }
  auto second = start({"--background"});
  EXPECT_EQ(second->wait_for_exit(), 0) << output();
  std::optional<WindowInfo> shown = wait_shown(*running);
  ASSERT_TRUE(shown) << "the running copy shows its window";
  // The first show makes the page, and WebKit's web process with it.
  EXPECT_TRUE(log_has("the window is shown: its page is made"));
  EXPECT_TRUE(eventually([&] { return !web_processes(running->pid()).empty(); }));
  EXPECT_EQ(read_text(state() / "app.log.1"), "the last run's log\n");
  EXPECT_EQ(count_of(read_text(app_log()), kStarting), 2u);
  EXPECT_TRUE(running->running());
}

// With no tray host the program could not be reached from a hidden start: it shows its
// window, says why, and its tray comes as soon as a host does.
TEST_F(StartupTest, BackgroundWithoutATrayHostShowsTheWindowAndTheTrayComesWithAHost) {
  sign_in();
  auto running = start({"--background"});
  ASSERT_TRUE(wait_shown(*running)) << output();
  EXPECT_TRUE(
      log_has("started in the background, but the window is shown: no tray host on the "
              "session bus (nothing owns org.kde.StatusNotifierWatcher)"))
      << read_text(app_log());
  EXPECT_EQ(count_of(read_text(app_log()), "the window stays hidden"), 0u);

  BusService tray_host(ZORV_SNI_WATCHER, dir_.path());
  TrayBus tray(tray_host);
  EXPECT_EQ(tray.owner_pid(), running->pid());
  EXPECT_EQ(tray.property("Id"), "main");
}

TEST_F(StartupTest, WindowShowsCentredAtItsSizeAndHidesOnClose) {
  auto running = start({});
  std::optional<WindowInfo> shown = wait_shown(*running);
  ASSERT_TRUE(shown) << output();
  EXPECT_EQ(shown->width, 840);
  EXPECT_EQ(shown->height, 620);
  EXPECT_EQ(shown->x, (x_.screen_width() - 840) / 2);
  EXPECT_EQ(shown->y, (x_.screen_height() - 620) / 2);
  EXPECT_EQ(shown->min_width, 640);
  EXPECT_EQ(shown->min_height, 480);
  int shown_count = 0;
  for (const WindowInfo& w : x_.windows_of(running->pid())) shown_count += w.viewable ? 1 : 0;
  EXPECT_EQ(shown_count, 1);

  x_.request_close(shown->id);
  EXPECT_TRUE(eventually([&] { return !x_.shown_window(running->pid()); }));
  EXPECT_TRUE(running->running()) << "closing only hides the window";

  auto second = start({});
  EXPECT_EQ(second->wait_for_exit(), 0) << output();
  EXPECT_TRUE(wait_shown(*running));
  EXPECT_EQ(x_.windows_of(second->pid()).size(), 0u);
}

TEST_F(StartupTest, ArgumentsOtherThanBackgroundShowTheWindowWhileSignedIn) {
  sign_in();
  // --automation counts only while ZORV_SYNC_AUTOMATION is 1.
  for (const char* arg : {"--Background", "--background=1", "--tray", "--automation"}) {
    SCOPED_TRACE(arg);
    auto running = start({arg});
    EXPECT_TRUE(wait_shown(*running)) << output();
    running->kill_hard();
  }
}

TEST_F(StartupTest, AKilledCopyLeavesNothingThatStopsTheNextStart) {
  auto first = start({});
  ASSERT_TRUE(wait_shown(*first)) << output();
  first->kill_hard();
  auto next = start({});
  ASSERT_TRUE(wait_shown(*next)) << output();
  EXPECT_TRUE(next->running());
  // And it is the running copy now: a later launch hands over to it.
  auto later = start({});
  EXPECT_EQ(later->wait_for_exit(), 0) << output();
  EXPECT_TRUE(next->running());
}

// The state folder decides, not the environment: a copy started with another runtime
// folder (or none) still finds the running one and hands over to it.
TEST_F(StartupTest, ACopyWithAnotherRuntimeFolderHandsOverToTheRunningOne) {
  auto running = start({});
  ASSERT_TRUE(wait_shown(*running)) << output();
  x_.request_close(x_.shown_window(running->pid())->id);
  ASSERT_TRUE(eventually([&] { return !x_.shown_window(running->pid()); }));
  const fs::path other = dir_.path() / "other-run";
  fs::create_directories(other);
  fs::permissions(other, fs::perms::owner_all);
  auto second = start({}, {{"XDG_RUNTIME_DIR", other.string()}});
  EXPECT_EQ(second->wait_for_exit(), 0) << output();
  EXPECT_TRUE(wait_shown(*running)) << "the running copy shows its window";
  EXPECT_EQ(count_of(read_text(app_log()), "Zorv Sync 0.11.1 starting"), 2u);
  EXPECT_TRUE(running->running());
}

TEST_F(StartupTest, FiveSimultaneousStartsGiveOneRunningCopy) {
  std::vector<std::unique_ptr<ProgramProcess>> copies;
  for (int i = 0; i < 5; ++i) copies.push_back(start({}));
  // Four hand over and end; one runs on with the window.
  ASSERT_TRUE(eventually([&] {
    int ended = 0;
    for (auto& c : copies) ended += c->running() ? 0 : 1;
    return ended == 4;
  })) << output();
  int running = 0;
  for (auto& c : copies) {
    if (c->running()) {
      ++running;
      EXPECT_TRUE(wait_shown(*c));
    } else {
      EXPECT_EQ(c->wait_for_exit(), 0);
    }
  }
  EXPECT_EQ(running, 1);
  EXPECT_EQ(count_of(read_text(app_log()), kStarting), 5u);
}

TEST_F(StartupTest, AFailedTrayBuildEndsTheStartWithACrashBlock) {
  auto running = start({}, {{"ZORV_TEST_TRAY_FAILS", "1"}});
  EXPECT_EQ(running->wait_for_exit(), 101) << output();
  const std::string crash = read_text(state() / "crash.log");
  EXPECT_NE(crash.find("Zorv Sync 0.11.1 panicked"), std::string::npos) << crash;
  EXPECT_NE(crash.find("on thread 'main'"), std::string::npos) << crash;
  EXPECT_NE(crash.find("the tray icon can't be created"), std::string::npos) << crash;
  EXPECT_NE(read_text(app_log()).find("the tray icon can't be created"), std::string::npos);
}

}  // namespace
}  // namespace zorv::shell::testing
