// The tray menu's actions with stand-in engines, a manual clock and a recording updater:
// ids that name nothing, the folder items, pause, sync, update and quit.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "commands/tray_actions.h"
#include "model/config.h"
#include "supervisor/testing/harness.h"
#include "supervisor/testing/recording_updater.h"

namespace zorv::commands {
namespace {

namespace fs = std::filesystem;
namespace us = supervisor::update_state;
using supervisor::testing::eventually;
using supervisor::testing::FakeBehaviour;
using supervisor::testing::RecordingUpdater;
using supervisor::testing::SupervisorHarness;
using supervisor::testing::test_config;

// Records what was opened; fails while `error` is set.
class RecordingOpener final : public shell::Opener {
 public:
  // The prefix "path ", "link " or "reveal " keeps the three ways of opening apart in one list, so
  // a test can tell that a folder was opened and not a link to it.
  Result<void> open_path(const fs::path& path) override { return record("path " + path.string()); }
  Result<void> open_link(std::string_view link) override {
    return record("link " + std::string(link));
  }
  Result<void> reveal(const fs::path& path) override { return record("reveal " + path.string()); }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::optional<std::string> error;

 private:
  // The attempt is stored before `error` is looked at, so opened() also lists the attempts that
  // failed. The folder test needs this: the last entry it checks is a link whose opening was
  // refused.
  Result<void> record(std::string what) {
    std::lock_guard lock(mu_);
    opened_.push_back(std::move(what));
    if (error) return fail(*error);
    return {};
  }
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

// The application the actions are handed: it counts window shows and keeps the opener's record.
// `updater_` starts as null, which stands for a program without an updater, so a test about
// updates must set it before it clicks.
class TrayApp final : public AppHandle {
 public:
  void show_main_window() override { ++shown; }
  shell::Opener& opener() override { return opener_; }
  // No tray item under test needs this or the folder dialog, so a call ends the run at once
  // instead of passing unnoticed.
  shell::StartAtLogin& start_at_login() override { std::abort(); }
  shell::FolderDialog& folder_dialog() override { std::abort(); }
  supervisor::Updater* updater() override { return updater_; }

  RecordingOpener opener_;
  supervisor::Updater* updater_ = nullptr;
  // Atomic because show_settings can also be reached from a task on the runtime, as "update" does,
  // and not just from inside click().
  std::atomic<int> shown{0};
};

class TrayActionsTest : public ::testing::Test {
 protected:
  // Signs in with a single pair, whose id is the one the folder items are clicked with. With
  // `paused` true the first "pause" click has to send false.
  void sign_in(bool paused = false) {
    PairConfig pair;
    pair.id = "00000000000000aa";
    pair.local_path = "/home/u/Work";
    pair.remote_path = "/Work";
    AgentConfig c = test_config("http://127.0.0.1:1", {pair});
    c.paused = paused;
    h_.sign_in(c);
  }
  // The exit function here records the code and returns, so the test outlives a quit. It captures
  // the fixture, which is why a test that clicks "quit" waits for exits() to fill before it ends.
  TrayContext context() {
    return {&h_.supervisor(), &app_, &h_.rt(), [this](int code) {
              std::lock_guard lock(exit_mu_);
              exits_.push_back(code);
            }};
  }
  // The context is a temporary that is gone when this returns. That works because
  // on_tray_menu_event copies the exit function into the task it starts and takes shared ownership
  // of the supervisor.
  void click(std::string_view id) { on_tray_menu_event(context(), id); }
  std::vector<std::string> tray_lines() {
    std::vector<std::string> out;
    for (const std::string& line : h_.log().lines()) {
      // Warnings are kept whatever their target, so an expected empty list also rules out warnings
      // logged by the code beneath the tray actions.
      if (line.find("zorv_sync_app::tray") != std::string::npos || line.starts_with(" WARN")) {
        out.push_back(line);
      }
    }
    return out;
  }
  size_t navigations() {
    size_t n = 0;
    for (const auto& e : h_.shell().events()) {
      if (e.name == "navigate") {
        // The inner quotes belong to the payload: it is JSON, so the view's name arrives as a
        // quoted string.
        EXPECT_EQ(e.payload, "\"settings\"");
        ++n;
      }
    }
    return n;
  }
  // Loads the configuration from the state directory, so it tells what was saved and not what the
  // supervisor holds in memory. A failed load and a missing configuration both give false.
  bool config_paused() {
    Result<std::optional<AgentConfig>> c = load_config(h_.state_dir());
    return c && *c && (**c).paused;
  }

  SupervisorHarness h_;
  TrayApp app_;
  RecordingUpdater updater_;
  std::vector<int> exits() {
    std::lock_guard lock(exit_mu_);
    return exits_;
  }

  // Guards `exits_`: the quit task appends to it on the runtime while the test polls exits().
  std::mutex exit_mu_;
  std::vector<int> exits_;
};

TEST_F(TrayActionsTest, IdsThatNameNothingDoNothingAndLogNothing) {
  sign_in();
  // Counted after signing in, so that events emitted by the sign-in itself don't disturb the
  // comparison.
  const size_t events = h_.shell().event_count();
  // Near misses of real ids. "Quit" and "Folder:" differ in case only, "folder:" leaves an empty
  // pair id after the prefix is cut, and the id followed by "/.." must not be taken for the pair
  // it starts with.
  for (const char* id :
       {"", "bogus", "status", "folders", "Quit", "folder:", "folder:ffffffffffffffff",
        "folder:00000000000000aa/..", "Folder:00000000000000aa"}) {
    click(id);
  }
  EXPECT_TRUE(app_.opener_.opened().empty());
  EXPECT_EQ(app_.shown, 0);
  EXPECT_EQ(h_.shell().event_count(), events);
  EXPECT_EQ(tray_lines(), std::vector<std::string>{});
}

TEST_F(TrayActionsTest, FolderItemOpensThePairsFolderAndAnOpenerFailureLogsOneWarning) {
  click("folder:00000000000000aa");  // not signed in: nothing
  EXPECT_TRUE(app_.opener_.opened().empty());
  sign_in();
  click("folder:00000000000000aa");
  EXPECT_EQ(app_.opener_.opened(), std::vector<std::string>{"path /home/u/Work"});
  app_.opener_.error = "no file manager";
  click("folder:00000000000000aa");
  // `error` is still set, so the link fails as well and its warning names the page, "/".
  // "open-app" doesn't go through the opener and shows the window regardless.
  click("open-web");
  click("open-app");
  EXPECT_EQ(app_.opener_.opened().back(), "link http://127.0.0.1:1/");
  EXPECT_EQ(app_.shown, 1);
  EXPECT_EQ(tray_lines(), (std::vector<std::string>{" WARN open folder: no file manager",
                                                    " WARN open /: no file manager"}));
}

TEST_F(TrayActionsTest, SettingsShowsTheWindowAndNavigates) {
  click("settings");
  EXPECT_EQ(app_.shown, 1);
  EXPECT_EQ(navigations(), 1u);
}

TEST_F(TrayActionsTest, PauseFlipsTheSavedPauseBothWays) {
  sign_in(true);
  click("pause");
  // A click only starts a task, so the test waits until the engine has the new value. Reading the
  // file right after that relies on the toggle being saved before it is sent.
  ASSERT_TRUE(h_.fakes().wait_for([&] { return h_.fakes().pauses() == std::vector<bool>{false}; }));
  EXPECT_FALSE(config_paused());
  click("pause");
  ASSERT_TRUE(h_.fakes().wait_for([&] {
    return h_.fakes().pauses() == std::vector<bool>{false, true};
  }));
  EXPECT_TRUE(config_paused());
  EXPECT_EQ(tray_lines(), std::vector<std::string>{});
}

// Clicks faster than a toggle is saved and sent: each one flips what the one before it
// left, so an even number of clicks ends where it began.
TEST_F(TrayActionsTest, PauseClickedFourTimesAtOnceFlipsFourTimes) {
  sign_in(true);
  for (int i = 0; i < 4; ++i) click("pause");
  ASSERT_TRUE(h_.fakes().wait_for([&] { return h_.fakes().pauses().size() == 4; }));
  // From paused, four flips give false, true, false, true. If two toggles read the same starting
  // state, a value would repeat, as in false, false.
  EXPECT_EQ(h_.fakes().pauses(), (std::vector<bool>{false, true, false, true}));
  EXPECT_TRUE(config_paused());
}

TEST_F(TrayActionsTest, PauseWithoutAConfigurationWarnsAndSyncWithoutAnEngineDoesNothing) {
  h_.supervisor().start_supervisor();
  // The tasks are awaited directly instead of being started by a click, so both are over when the
  // log is read. Nobody is signed in, hence there is no configuration to flip and no engine to
  // ask.
  h_.run([&]() -> Task<void> {
    co_await tray_toggle_pause(h_.supervisor());
    co_await tray_sync_now(h_.supervisor());
  });
  EXPECT_EQ(tray_lines(), std::vector<std::string>{" WARN pause: not signed in"});
}

TEST_F(TrayActionsTest, SyncAsksTheEngineForAPass) {
  sign_in();
  click("sync");
  ASSERT_TRUE(h_.fakes().wait_for([&] {
    // The engine may have received other commands too, so the whole list is searched for the pass
    // request.
    for (const engine::EngineCommand& c : h_.fakes().received()) {
      if (std::holds_alternative<engine::command::SyncNow>(c)) return true;
    }
    return false;
  }));
}

TEST_F(TrayActionsTest, UpdateWithoutAnUpdateShowsSettingsAndChecks) {
  app_.updater_ = &updater_;
  // None of these states is Available, so each run takes the branch that shows Settings and then
  // checks. Four runs give four shows, four navigations and four checks marked true, meaning
  // started by the user.
  for (supervisor::UpdateState state :
       {supervisor::UpdateState(us::Idle{}), supervisor::UpdateState(us::UpToDate{5}),
        supervisor::UpdateState(us::Failed{"x"}),
        supervisor::UpdateState(us::Downloading{"2.0", 0, std::nullopt})}) {
    h_.supervisor().set_update_state(state);
    h_.run([&]() -> Task<void> { co_await tray_update(app_, h_.supervisor()); });
  }
  EXPECT_EQ(updater_.checks(), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(updater_.installs, 0);
  EXPECT_EQ(app_.shown, 4);
  EXPECT_EQ(navigations(), 4u);
}

TEST_F(TrayActionsTest, AFailedInstallWarnsWithItsLongFormAndShowsSettings) {
  app_.updater_ = &updater_;
  h_.supervisor().set_update_state(us::Available{"2.0", ""});
  updater_.install_error = "Zorv Sync is already up to date";
  h_.run([&]() -> Task<void> { co_await tray_update(app_, h_.supervisor()); });
  EXPECT_EQ(updater_.installs, 1);
  EXPECT_TRUE(updater_.checks().empty());
  EXPECT_EQ(app_.shown, 1);
  EXPECT_EQ(navigations(), 1u);
  EXPECT_EQ(tray_lines(),
            std::vector<std::string>{" WARN update: Zorv Sync is already up to date"});

  // A successful start of the installer says nothing more and shows nothing.
  updater_.install_error.reset();
  // The state set above is still Available, so this run reaches the installer again. `shown` stays
  // at 1 from the failed run.
  h_.run([&]() -> Task<void> { co_await tray_update(app_, h_.supervisor()); });
  EXPECT_EQ(updater_.installs, 2);
  EXPECT_EQ(app_.shown, 1);
}

// An updater that claims the install atomically, as the real one does, and holds it until
// the test lets it go.
class ClaimingUpdater final : public supervisor::Updater {
 public:
  runtime::Task<void> run_update_checks() override { co_return; }
  runtime::Task<void> check_for_update(bool) override { co_return; }
  runtime::Task<Result<void>> install_update() override {
    // `calls` counts a call only once it has decided, so a test that sees both calls has
    // also seen the winner's `started`.
    if (claimed.exchange(true)) {
      ++calls;
      co_return Result<void>{};
    }
    ++started;
    ++calls;
    co_await runtime::asio::post(co_await runtime::asio::this_coro::executor,
                                 runtime::asio::use_awaitable);
    // Each turn posts back to the executor instead of blocking, so the second click's task can run
    // even if both share one thread.
    while (!done)
      co_await runtime::asio::post(co_await runtime::asio::this_coro::executor,
                                   runtime::asio::use_awaitable);
    ++finished;
    co_return Result<void>{};
  }
  std::atomic<int> calls{0};
  std::atomic<int> started{0};
  std::atomic<bool> claimed{false};
  std::atomic<bool> done{false};
  std::atomic<int> finished{0};
};

TEST_F(TrayActionsTest, TwoQuickUpdateClicksStartOneInstall) {
  ClaimingUpdater updater;
  app_.updater_ = &updater;
  // Nothing here moves the state on from Available, so both clicks get as far as install_update
  // and only the claim separates them.
  h_.supervisor().set_update_state(us::Available{"2.0", ""});
  click("update");
  click("update");
  ASSERT_TRUE(eventually([&] { return updater.calls == 2; }));
  EXPECT_EQ(updater.started, 1);
  updater.done = true;
  // `updater` is a local of this test, so the winning install must be past its last use of it
  // before the test returns.
  ASSERT_TRUE(eventually([&] { return updater.finished == 1; }));
  EXPECT_EQ(app_.shown, 0);
  EXPECT_EQ(tray_lines(), std::vector<std::string>{});
}

TEST_F(TrayActionsTest, QuitWithAnEngineThatIgnoresStopExitsWithZeroAfterTheStopLimit) {
  // Set before signing in, because signing in is what starts the engine that has to behave this
  // way.
  h_.fakes().set_behaviour(FakeBehaviour::ignoring_stop());
  sign_in();
  click("quit");
  // The clock is manual: the stop limit runs out only because the test moves the time on.
  h_.advance_when_waiting(supervisor::kStopLimit);
  ASSERT_TRUE(eventually([&] { return !exits().empty(); }));
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_EQ(h_.fakes().live(), 1);  // the engine was left to end on its own
  const std::vector<std::string> lines = h_.log().lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), " WARN the sync engine didn't stop within 5 s"),
            lines.end());
}

TEST_F(TrayActionsTest, QuitStopsAnObedientEngineAndExits) {
  sign_in();
  click("quit");
  // The clock isn't moved here, so the exit has to come from the engine stopping and not from the
  // limit running out.
  ASSERT_TRUE(eventually([&] { return !exits().empty(); }));
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_EQ(h_.fakes().live(), 0);
}

}  // namespace
}  // namespace zorv::commands
