// The supervisor's start-up, engine starts and stops, with stand-in engines and with the
// real engine against the test server.
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "supervisor/supervisor.h"
#include "supervisor/testing/harness.h"
#include "supervisor/within.h"

namespace zorv::supervisor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Engines;
using testing::eventually;
using testing::FakeBehaviour;
using testing::SupervisorHarness;
using testing::test_config;
using Lines = std::vector<std::string>;
using runtime::Task;

using testing::progress_of;
using testing::status_with_detail;

TEST(StartUpTest, SignedInOnlyWithAConfigurationAndAToken) {
  struct Case {
    std::string name;
    std::optional<std::string> config_text;  // nothing: no config.json
    std::optional<std::string> token;
    std::optional<std::string> read_error;  // the token store fails
    bool engine;
    bool signed_in;    // the last snapshot's signedIn
    size_t snapshots;  // published by the start
    Lines log;         // each line's beginning
  };
  const std::string valid = *config_file_text(test_config("https://files.example.com"));
  const Case cases[] = {
      {"first run", std::nullopt, "tok-1", std::nullopt, false, false, 1, {}},
      // A damaged config.json is moved aside, said, and the token is not even read.
      {"invalid config.json",
       "{\"serverUrl\": ",
       "tok-1",
       "must not be read",
       false,
       false,
       1,
       {"ERROR config.json can't be read (EOF while parsing a value at line 1 column 14); "}},
      {"no token", valid, std::nullopt, std::nullopt, false, false, 2, {}},
      {"blank token", valid, " \n", std::nullopt, false, false, 2, {}},
      // Asked again later: meanwhile the snapshot shows the start, not the sign-in.
      {"token store fails",
       valid,
       "tok-1",
       "the keyring is locked",
       false,
       true,
       2,
       {" WARN can't read the sign-in token yet: the keyring is locked; trying again"}},
      {"signed in", valid, "  tok-1\n", std::nullopt, true, true, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorHarness h;
    if (c.config_text) {
      std::ofstream(h.state_dir() / "config.json") << *c.config_text;
    }
    if (c.token) {
      ASSERT_TRUE(h.tokens().write(*c.token));
    }
    h.tokens().fail_reads(c.read_error);
    h.supervisor().start_supervisor();
    EXPECT_EQ(h.fakes().opened(), c.engine ? 1 : 0);
    EXPECT_EQ(h.engine_handle().has_value(), c.engine);
    const Lines log = h.log().lines();
    ASSERT_EQ(log.size(), c.log.size()) << h.log().text();
    for (size_t i = 0; i < log.size(); ++i) EXPECT_TRUE(log[i].starts_with(c.log[i])) << log[i];
    const std::vector<json> snaps = h.shell().snapshots();
    ASSERT_EQ(snaps.size(), c.snapshots);
    // The first one, before the keyring is asked, shows the start of a signed-in run.
    EXPECT_EQ(snaps.front()["signedIn"], c.config_text == valid);
    EXPECT_EQ(snaps.back()["signedIn"], c.signed_in);
    EXPECT_EQ(h.shell().trays().size(), c.snapshots);
    if (c.engine) {
      EXPECT_EQ(h.fakes().starts().at(0).token, "tok-1");  // trimmed
    }
  }
}

// A keyring that is locked at the start: the window shows the start, the keyring is asked
// again with a back-off, and the user is signed in once it answers; one that never does
// leaves the start signed out after 5 minutes.
TEST(StartUpTest, AKeyringThatAnswersLateStillSignsIn) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "unlocked after a while" : "never unlocked");
    SupervisorHarness h;
    h.write_config(test_config("https://files.example.com"));
    ASSERT_TRUE(h.tokens().write("tok-1"));
    h.tokens().fail_reads("the keyring is locked");
    h.supervisor().start_supervisor();
    EXPECT_TRUE(h.supervisor().build_snapshot().signed_in);
    ASSERT_TRUE(h.supervisor().build_snapshot().status);
    EXPECT_EQ(h.supervisor().build_snapshot().status->detail,
              "Waiting for the keyring: the keyring is locked");
    // Two more failed tries: 1 s, then 2 s later; each one logs and waits again.
    auto tries = [&] {
      size_t n = 0;
      for (const std::string& line : h.log().lines())
        n += line.find("trying again") != std::string::npos;
      return n;
    };
    for (const runtime::Millis wait : {1'000ms, 2'000ms}) {
      const size_t before = tries();
      h.advance_when_waiting(wait);
      ASSERT_TRUE(eventually([&] { return tries() > before && h.clock().pending_alarms() > 0; }));
    }
    EXPECT_EQ(h.fakes().opened(), 0);
    if (answers) {
      h.tokens().fail_reads(std::nullopt);
      h.advance_when_waiting(4'000ms);
      ASSERT_TRUE(h.fakes().wait_for([&] { return h.fakes().live() == 1; }));
      EXPECT_EQ(h.fakes().starts().at(0).token, "tok-1");
      ASSERT_TRUE(eventually([&] { return !h.supervisor().build_snapshot().status; }));
      EXPECT_TRUE(h.supervisor().build_snapshot().signed_in);
      continue;
    }
    // 1 + 2 + 4 + 8 + 16 + 30 * 9 = 301 s: the try after 5 minutes is the last.
    const runtime::Millis began = h.clock().now() - 3'000ms;
    for (int round = 0; h.supervisor().build_snapshot().signed_in; ++round) {
      ASSERT_LT(round, 20);
      ASSERT_TRUE(eventually([&] {
        return h.clock().pending_alarms() > 0 || !h.supervisor().build_snapshot().signed_in;
      }));
      if (h.clock().pending_alarms() > 0)
        h.clock().advance(h.clock().next_deadline() - h.clock().now());
      ASSERT_TRUE(eventually([&] {
        return h.clock().pending_alarms() > 0 || !h.supervisor().build_snapshot().signed_in;
      }));
    }
    EXPECT_EQ(h.clock().now() - began, 301'000ms);
    ASSERT_TRUE(eventually([&] { return !h.supervisor().build_snapshot().signed_in; }));
    EXPECT_EQ(h.fakes().opened(), 0);
    EXPECT_EQ(h.log().lines().back(), " WARN can't read the sign-in token: the keyring is locked");
  }
}

TEST(StartEngineTest, TwiceStartsOneEngineAndRaisesTheGenerationOnce) {
  SupervisorHarness h;
  h.sign_in(test_config("https://files.example.com"));
  EXPECT_EQ(h.generation(), 1u);
  ASSERT_TRUE(h.supervisor().start_engine());
  EXPECT_EQ(h.generation(), 1u);
  EXPECT_EQ(h.fakes().opened(), 1);
  const EngineStart start = h.fakes().starts().at(0);
  EXPECT_EQ(start.options.state_folder, h.state_dir());
  EXPECT_EQ(start.options.app_version, "0.11.1");
  EXPECT_FALSE(start.options.trash_dir);
  EXPECT_EQ(start.options.report_interval, 60s);
  EXPECT_EQ(start.options.pass_interval, 15s);
  EXPECT_EQ(start.options.deletes_floor, 20u);
}

TEST(StartEngineTest, FailuresAndWhatTheyLeave) {
  struct Case {
    std::string name;
    bool token;
    FakeBehaviour behaviour;
    std::string error;
    uint64_t generation;  // after the start
  };
  const Case cases[] = {
      {"no token", false, FakeBehaviour::obedient(), "not signed in", 0},
      {"the engine fails to open", true,
       FakeBehaviour::failing_open("opening the state database: disk full"),
       "opening the state database: disk full", 1},
      {"the thread ends without an answer", true, FakeBehaviour::vanishing(),
       "the sync engine didn't start", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorHarness h;
    h.write_config(test_config("https://files.example.com"));
    h.supervisor().start_supervisor();
    {
      StateGuard s = h.supervisor().lock_state();
      s->status = status_with_detail("held");
      s->progress = progress_of("held");
      if (c.token) s->token = "tok-1";
    }
    h.fakes().set_behaviour(c.behaviour);
    Result<void> r = h.supervisor().start_engine();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(h.generation(), c.generation);
    StateGuard s = h.supervisor().lock_state();
    EXPECT_FALSE(s->engine);
    // Only a start past its checks clears the held values.
    EXPECT_EQ(s->status.has_value(), c.generation == 0);
    EXPECT_EQ(s->progress.has_value(), c.generation == 0);
  }
}

// Logged, and what the page shows instead of "Starting…" for ever.
TEST(StartEngineTest, AStartFailureAtStartUpIsLoggedShownAndStartUpGoesOn) {
  SupervisorHarness h;
  h.fakes().set_behaviour(FakeBehaviour::failing_open("opening the state database"));
  h.sign_in(test_config("https://files.example.com"));
  EXPECT_EQ(h.log().lines(), Lines{"ERROR can't start syncing: opening the state database"});
  const std::vector<json> snaps = h.shell().snapshots();
  ASSERT_EQ(snaps.size(), 2u);  // the start, then its outcome
  EXPECT_EQ(snaps.back()["signedIn"], true);
  EXPECT_EQ(snaps.back()["status"]["state"], "error");
  EXPECT_EQ(snaps.back()["status"]["detail"], "Can't start syncing: opening the state database");
}

TEST(RestartEngineTest, NotSignedInItOnlyPublishes) {
  SupervisorHarness h;
  h.supervisor().restart_engine();
  EXPECT_EQ(h.fakes().opened(), 0);
  EXPECT_EQ(h.shell().calls(), (Lines{"tray", "event snapshot"}));
}

TEST(StopEngineTest, WithoutAnEngineItReturnsAtOnce) {
  SupervisorHarness h;
  h.run([&]() { return h.supervisor().stop_engine(); });
  EXPECT_EQ(h.clock().pending_alarms(), 0u);
  EXPECT_EQ(h.log().lines(), Lines{});
}

TEST(StopEngineTest, AnObedientEngineStopsAndItsThreadIsJoined) {
  SupervisorHarness h;
  h.sign_in(test_config("https://files.example.com"));
  h.run([&]() { return h.supervisor().shut_down_engine(); });
  EXPECT_EQ(h.fakes().ended(), 1);
  EXPECT_FALSE(h.engine_handle());
  EXPECT_TRUE(std::holds_alternative<engine::command::Stop>(h.fakes().received().back()));
  EXPECT_EQ(h.log().lines(), Lines{});
  // Released (the stopped engine's end handler may hold it for a moment).
  EXPECT_TRUE(eventually([&] { return h.supervisor().op_lock().available() == 1; }));
}

// The engine reads no command: 32 queued commands fill its channel, and Stop cannot even
// be queued. The whole stop is bounded by the limit all the same.
TEST(StopEngineTest, AHungEngineWithAFullChannelIsGivenUpAtTheLimit) {
  SupervisorHarness h;
  h.fakes().set_behaviour(FakeBehaviour::deaf());
  h.sign_in(test_config("https://files.example.com"));
  for (int i = 0; i < 32; ++i) {
    h.run([&]() { return h.supervisor().send_to_engine(engine::command::SyncNow{}); });
  }
  std::future<void> stop = h.spawn([&]() { return h.supervisor().stop_engine(); });
  h.advance_when_waiting(kStopLimit);
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(h.log().lines(), Lines{" WARN the sync engine didn't stop within 5 s"});
  EXPECT_FALSE(h.engine_handle());
  EXPECT_EQ(h.fakes().live(), 1);  // still there: it has been left to end on its own
}

TEST(StopEngineTest, NoSecondEngineStartsWhileTheFirstThreadLives) {
  struct Case {
    std::string name;
    bool ends_during_the_wait;
  };
  for (const Case& c : {Case{"it never ends", false}, Case{"it ends within 5 s more", true}}) {
    SCOPED_TRACE(c.name);
    SupervisorHarness h;
    h.fakes().set_behaviour(FakeBehaviour::ignoring_stop());
    h.sign_in(test_config("https://files.example.com"));
    std::future<void> stop = h.spawn([&]() { return h.supervisor().stop_engine(); });
    h.advance_when_waiting(kStopLimit);
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    h.fakes().set_behaviour(FakeBehaviour::obedient());
    std::future<Result<void>> start =
        std::async(std::launch::async, [&] { return h.supervisor().start_engine(); });
    if (c.ends_during_the_wait) {
      ASSERT_TRUE(eventually([&] { return h.clock().pending_alarms() > 0; }));
      h.fakes().release();
    } else {
      h.advance_when_waiting(kStopLimit);
    }
    Result<void> started = start.get();
    if (c.ends_during_the_wait) {
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(h.fakes().opened(), 2);
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), "the previous sync engine is still stopping");
      EXPECT_EQ(h.fakes().opened(), 1);
      EXPECT_EQ(h.generation(), 1u);
      h.fakes().release();
      ASSERT_TRUE(h.supervisor().start_engine());
      EXPECT_EQ(h.fakes().opened(), 2);
    }
    EXPECT_EQ(h.fakes().most_live(), 1);
  }
}

// A start while the old engine is still stopping is not lost: the status says it waits,
// and the engine starts once the old thread has ended.
TEST(StopEngineTest, AStartBehindAStoppingEngineWaitsAndThenStarts) {
  SupervisorHarness h;
  h.fakes().set_behaviour(FakeBehaviour::ignoring_stop());
  h.sign_in(test_config("https://files.example.com"));
  std::future<void> stop = h.spawn([&]() { return h.supervisor().stop_engine(); });
  h.advance_when_waiting(kStopLimit);
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  h.fakes().set_behaviour(FakeBehaviour::obedient());
  std::future<void> start =
      std::async(std::launch::async, [&] { h.supervisor().start_or_report(); });
  h.advance_when_waiting(kStopLimit);
  start.get();
  const AppSnapshot waiting = h.supervisor().build_snapshot();
  EXPECT_TRUE(waiting.signed_in);
  ASSERT_TRUE(waiting.status);
  EXPECT_EQ(waiting.status->state, EngineState::Starting);
  EXPECT_EQ(waiting.status->detail, "Waiting for the previous sync engine to stop");
  EXPECT_EQ(h.fakes().opened(), 1);

  h.fakes().release();  // the old engine ends at last
  ASSERT_TRUE(h.fakes().wait_for([&] { return h.fakes().opened() == 2; }));
  ASSERT_TRUE(eventually([&] { return h.engine_handle().has_value(); }));
  EXPECT_EQ(h.fakes().most_live(), 1);
  ASSERT_TRUE(eventually([&] { return !h.supervisor().build_snapshot().status; }));
  EXPECT_TRUE(h.shell().snapshots().back()["status"].is_null());
}

TEST(UnexpectedEndTest, RestartedOnceAndLeftStoppedAfterASecondEndWithinAMinute) {
  struct Case {
    std::string name;
    runtime::Millis between;  // from the first end to the second
    bool stays_stopped;
  };
  const Case cases[] = {
      {"again within a minute", 59s, true},
      {"again after a minute", 60s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorHarness h;
    h.sign_in(test_config("https://files.example.com"));
    h.supervisor().lock_state()->status = status_with_detail("Up to date");
    h.fakes().end_by_themselves();
    ASSERT_TRUE(h.fakes().wait_for([&] { return h.fakes().opened() == 2; }));
    ASSERT_TRUE(eventually([&] { return h.engine_handle().has_value() && h.generation() == 2; }));
    EXPECT_EQ(h.log().lines(),
              Lines{"ERROR the sync engine stopped unexpectedly; starting it again"});
    h.clock().advance(c.between);
    h.fakes().end_by_themselves();
    if (c.stays_stopped) {
      ASSERT_TRUE(h.shell().wait_for([](const std::vector<testing::RecordedEvent>& events) {
        const json last = json::parse(events.back().payload);
        return last["status"].is_object() && last["status"]["state"] == "error";
      }));
      ASSERT_TRUE(eventually([&] { return !h.engine_handle(); }));
      EXPECT_EQ(h.fakes().opened(), 2);
      const json last = h.shell().snapshots().back();
      EXPECT_EQ(last["status"]["state"], "error");
      EXPECT_EQ(last["status"]["detail"], "Syncing stopped: the sync engine ended unexpectedly");
      EXPECT_EQ(h.log().lines().back(),
                "ERROR the sync engine stopped unexpectedly again within a minute; syncing stays "
                "stopped");
      // A start by the user brings it back, and the status of the failure goes.
      ASSERT_TRUE(h.supervisor().start_engine());
      EXPECT_FALSE(h.supervisor().build_snapshot().status);
    } else {
      ASSERT_TRUE(h.fakes().wait_for([&] { return h.fakes().opened() == 3; }));
      ASSERT_TRUE(eventually([&] { return h.engine_handle().has_value() && h.generation() == 3; }));
    }
  }
}

// The end of a stopped engine is handled too, under op_lock: it must leave the engine
// stopped. The stop's caller keeps op_lock until that handler waits for it, so the
// handler has run once the test gets op_lock after it.
TEST(UnexpectedEndTest, AStoppedEngineIsNotRestarted) {
  SupervisorHarness h;
  h.sign_in(test_config("https://files.example.com"));
  auto [release_tx, release_rx] = runtime::Watch<bool>::make(false);
  std::future<void> holder = h.spawn([&, rx = std::move(release_rx)]() mutable -> Task<void> {
    runtime::Semaphore::Permit permit = co_await h.supervisor().op_lock().acquire();
    co_await h.supervisor().stop_engine();
    runtime::Clock& clock = h.clock();
    co_await wait_true_until(std::move(rx), clock, clock.now() + std::chrono::hours(1));
  });
  ASSERT_TRUE(eventually([&] { return h.supervisor().op_lock().waiting() == 1; }));
  release_tx.send(true);
  holder.get();
  h.run([&]() -> Task<void> {
    runtime::Semaphore::Permit permit = co_await h.supervisor().op_lock().acquire();
  });
  EXPECT_EQ(h.fakes().opened(), 1);
  EXPECT_FALSE(h.engine_handle());
  EXPECT_EQ(h.log().lines(), Lines{});
}

// The real engine on its thread against the test server.
class RealEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<zorv::testing::TestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    server_->reset();
    server_->add_user("alice", "secret-pw");
    token_ = server_->issue_token("alice");
  }
  static zorv::testing::TestServer& server() { return *server_; }
  std::string token_;

 private:
  static inline std::unique_ptr<zorv::testing::TestServer> server_;
};

TEST_F(RealEngineTest, StartsStopsAndTakesANewGenerationEachTime) {
  SupervisorHarness h(Engines::Real);
  h.sign_in(test_config(server().url()), token_);
  std::optional<engine::EngineHandle> first = h.engine_handle();
  ASSERT_TRUE(first);
  EXPECT_TRUE(eventually([&] { return first->status_rx.get().online; }));
  h.run([&]() { return h.supervisor().stop_engine(); });
  EXPECT_TRUE(first->status_rx.is_closed());  // the engine is gone
  EXPECT_FALSE(h.engine_handle());
  ASSERT_TRUE(h.supervisor().start_engine());
  EXPECT_EQ(h.generation(), 2u);
  std::optional<engine::EngineHandle> second = h.engine_handle();
  ASSERT_TRUE(second);
  EXPECT_TRUE(eventually([&] { return second->status_rx.get().online; }));
  EXPECT_EQ(h.log().lines(), Lines{});

  // The snapshot carries the engine's Status with the keys of status.json, but compact.
  h.supervisor().lock_state()->status = second->status_rx.get();
  h.supervisor().publish_snapshot();
  const std::string text = h.shell().events().back().payload;
  std::ifstream in(h.state_dir() / "status.json");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("\n  \"state\": "), std::string::npos) << file;
  auto keys = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& item : j.items()) out.push_back(item.key());
    return out;
  };
  EXPECT_EQ(keys(nlohmann::ordered_json::parse(text)["status"]),
            keys(nlohmann::ordered_json::parse(file)));
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);
}

// A state.db that is no database, or a damaged one: kept aside whole, a fresh one made,
// and said once in the engine's activity; the engine runs.
TEST_F(RealEngineTest, ADamagedStateDbIsKeptAsideAndAFreshOneMade) {
  struct Case {
    std::string name;
    bool from_a_run;  // a database the engine wrote, then one of its pages overwritten
  };
  for (const Case& c : {Case{"not a database", false}, Case{"a damaged page", true}}) {
    SCOPED_TRACE(c.name);
    SupervisorHarness h(Engines::Real);
    const std::filesystem::path db = h.state_dir() / "state.db";
    if (c.from_a_run) {
      h.sign_in(test_config(server().url()), token_);
      ASSERT_TRUE(eventually([&] { return h.engine_handle()->status_rx.get().online; }));
      h.run([&]() { return h.supervisor().stop_engine(); });
      ASSERT_GT(std::filesystem::file_size(db), 8192u);
      std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);  // the second page (a table's root), its header included
      const std::string junk(2000, '\x5a');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    } else {
      std::ofstream(db) << std::string(5000, 'x');
    }
    std::string before;
    {
      std::ifstream in(db, std::ios::binary);
      before.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (c.from_a_run) {
      ASSERT_TRUE(h.supervisor().start_engine());
    } else {
      h.sign_in(test_config(server().url()), token_);
    }
    std::optional<engine::EngineHandle> handle = h.engine_handle();
    ASSERT_TRUE(handle);
    EXPECT_TRUE(eventually([&] { return handle->status_rx.get().online; }));
    std::string aside;
    for (const auto& e : std::filesystem::directory_iterator(h.state_dir())) {
      if (e.path().filename().string().starts_with("state.db.damaged-"))
        aside = e.path().filename();
    }
    ASSERT_FALSE(aside.empty());
    std::ifstream in(h.state_dir() / aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    const std::vector<engine::Activity> activity = handle->status_rx.get().activity;
    ASSERT_FALSE(activity.empty());
    EXPECT_EQ(activity.back().kind, "error");
    EXPECT_TRUE(activity.back().text.starts_with("The sync state couldn't be read ("))
        << activity.back().text;
    EXPECT_NE(activity.back().text.find(aside), std::string::npos);
    EXPECT_NE(h.log().text().find("ERROR The sync state couldn't be read ("), std::string::npos)
        << h.log().text();
    h.run([&]() { return h.supervisor().stop_engine(); });
  }
}

// A state folder that can't be written is what the page shows, not "Can't reach the
// server". The folder is a tmpfs made read-only (root writes through any mode bits).
TEST_F(RealEngineTest, AReadOnlyStateFolderIsTheStatusShown) {
  SupervisorHarness h(Engines::Real, nullptr, "ro");
  const std::filesystem::path dir = h.state_dir();
  std::filesystem::create_directories(dir);
  const bool mounted =
      ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m") == 0;
  if (::geteuid() == 0 && !mounted) GTEST_SKIP() << "can't mount a tmpfs here";
  struct Unmount {
    std::filesystem::path dir;
    bool on;
    ~Unmount() {
      if (on) ::umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{dir, mounted};
  h.sign_in(test_config(server().url()), token_);
  ASSERT_TRUE(eventually([&] { return h.engine_handle()->status_rx.get().online; }));
  h.run([&]() { return h.supervisor().stop_engine(); });
  if (mounted) {
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  } else {
    std::filesystem::permissions(
        dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  h.supervisor().restart_engine();
  EXPECT_FALSE(h.engine_handle());
  const AppSnapshot snap = h.supervisor().build_snapshot();
  ASSERT_TRUE(snap.status);
  EXPECT_EQ(snap.status->state, EngineState::Error);
  EXPECT_TRUE(snap.status->detail.starts_with("Can't start syncing: the state folder " +
                                              dir.string() + " can't be written: "))
      << snap.status->detail;
  EXPECT_NE(snap.status->detail.find(mounted ? "Read-only file system" : "Permission denied"),
            std::string::npos)
      << snap.status->detail;
  if (!mounted) std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
}

TEST_F(RealEngineTest, AfterTwentyQuickTogglesTheEngineAgreesWithConfigJson) {
  SupervisorHarness h(Engines::Real);
  h.sign_in(test_config(server().url()), token_);
  std::vector<std::future<Result<void>>> toggles;
  for (int i = 0; i < 20; ++i) {
    toggles.push_back(h.spawn([&h, i]() { return h.supervisor().apply_paused(i % 3 != 0); }));
  }
  for (auto& t : toggles) ASSERT_TRUE(t.get());
  Result<AgentConfig> saved = load_config(h.state_dir());
  ASSERT_TRUE(saved);
  std::optional<engine::EngineHandle> handle = h.engine_handle();
  ASSERT_TRUE(handle);
  // Every command ends with a fresh status: after the last toggle's, the engine holds
  // the saved value.
  h.run([&]() { return h.supervisor().send_to_engine(engine::command::SyncNow{}); });
  EXPECT_TRUE(eventually([&] { return handle->status_rx.get().paused == saved->paused; }));
}

}  // namespace
}  // namespace zorv::supervisor
