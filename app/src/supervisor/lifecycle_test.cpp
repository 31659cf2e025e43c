// The supervisor's start-up, engine starts and stops, with stand-in engines and with the
// real engine against the test server.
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

[[maybe_unused]] engine::Status status_with_detail(std::string detail) {
  engine::Status s;
  s.detail = std::move(detail);
  return s;
}

[[maybe_unused]] engine::Progress progress_of(std::string pair) {
  engine::Progress p;
  p.pair = std::move(pair);
  return p;
}

[[maybe_unused]] PendingUpdate update_of(std::string version) {
  PendingUpdate u;
  u.version = std::move(version);
  return u;
}

TEST(StartUpTest, SignedInOnlyWithAConfigurationAndAToken) {
  struct Case {
    std::string name;
    std::optional<std::string> config_text;  // nothing: no config.json
    std::optional<std::string> token;
    std::optional<std::string> read_error;  // the token store fails
    bool engine;
    Lines log;
  };
  const std::string valid = *config_file_text(test_config("https://files.example.com"));
  const Case cases[] = {
      {"first run", std::nullopt, "tok-1", std::nullopt, false, {}},
      // An invalid config.json is like none: the token is not even read.
      {"invalid config.json", "{\"serverUrl\": ", "tok-1", "must not be read", false, {}},
      {"no token", valid, std::nullopt, std::nullopt, false, {}},
      {"blank token", valid, " \n", std::nullopt, false, {}},
      {"token store fails",
       valid,
       "tok-1",
       "the keyring is locked",
       false,
       {" WARN can't read the sign-in token: the keyring is locked"}},
      {"signed in", valid, "  tok-1\n", std::nullopt, true, {}},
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
    EXPECT_EQ(h.log().lines(), c.log);
    const std::vector<json> snaps = h.shell().snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0]["signedIn"], c.engine);
    EXPECT_EQ(h.shell().trays().size(), 1u);
    if (c.engine) {
      EXPECT_EQ(h.fakes().starts().at(0).token, "tok-1");  // trimmed
    }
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

TEST(StartEngineTest, AStartFailureAtStartUpIsLoggedAndStartUpGoesOn) {
  SupervisorHarness h;
  h.fakes().set_behaviour(FakeBehaviour::failing_open("opening the state database"));
  h.sign_in(test_config("https://files.example.com"));
  EXPECT_EQ(h.log().lines(), Lines{"ERROR can't start syncing: opening the state database"});
  EXPECT_EQ(h.shell().snapshots().size(), 1u);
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
