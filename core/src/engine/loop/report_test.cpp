#include "engine/loop/report.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/test_support.h"
#include "harness/test_server.h"
#include "runtime/runtime.h"
#include "wait_until.h"

namespace zorv::engine {
namespace {

using namespace std::chrono_literals;
using runtime::Millis;
using zorv::testing::TempDir;
using zorv::testing::wait_until;

constexpr const char* kDevicePath = "/api/v1/sync/devices/dev1";

PairView pair_view(PairState state, uint64_t conflicts = 0, uint64_t problems = 0) {
  PairView v;
  v.id = "p";
  v.local_path = "/home/a";
  v.remote_path = "/A";
  v.mode = Mode::Backup;
  v.state = state;
  v.conflicts = conflicts;
  v.problems = problems;
  return v;
}

TEST(BuildDeviceReport, MapsTheStateWordsAndPairs) {
  const std::pair<EngineState, const char*> states[] = {
      {EngineState::Starting, "idle"},       {EngineState::Idle, "idle"},
      {EngineState::Syncing, "syncing"},     {EngineState::Paused, "paused"},
      {EngineState::Attention, "attention"}, {EngineState::Offline, "error"},
      {EngineState::Error, "error"},
  };
  for (const auto& [state, word] : states) {
    Status s;
    s.state = state;
    api::DeviceReport r = build_device_report(s, "Laptop", "1.4.2");
    EXPECT_EQ(r.status, word) << int(state);
    EXPECT_TRUE(r.pairs.empty());
    EXPECT_FALSE(r.last_sync_at);
  }

  Status s;
  s.state = EngineState::Attention;
  s.last_sync = 1234;
  s.pairs = {pair_view(PairState::Idle),       pair_view(PairState::Idle, 1, 0),
             pair_view(PairState::Idle, 0, 2), pair_view(PairState::Waiting),
             pair_view(PairState::Syncing),    pair_view(PairState::Paused, 3, 3),
             pair_view(PairState::Attention),  pair_view(PairState::Offline)};
  api::DeviceReport r = build_device_report(s, "Laptop", "9.9.9");
  EXPECT_EQ(r.name, "Laptop");
  EXPECT_EQ(r.os, "Linux");
  EXPECT_EQ(r.app_version, "9.9.9");
  EXPECT_EQ(r.last_sync_at, 1234);
  std::vector<std::string> words;
  for (const auto& p : r.pairs) {
    EXPECT_EQ(p.local_path, "/home/a");
    EXPECT_EQ(p.remote_path, "/A");
    EXPECT_EQ(p.mode, Mode::Backup);
    words.push_back(p.status);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"idle", "attention", "attention", "syncing", "syncing",
                                             "paused", "attention", "error"}));
}

class ReportTest : public testing::ServerSuite {
 protected:
  void TearDown() override {
    status_tx_.reset();
    if (loop_.valid()) loop_.wait();
  }

  api::ApiClient client(std::optional<std::string> token) {
    api::ApiClientOptions o;
    o.proxies = http::ProxySettings{};
    return *api::new_api_client(server().url(), std::move(token), o);
  }

  // Starts the loop on the watch's initial "starting" value and waits until it waits
  // for its first tick.
  void start_loop() {
    auto w = runtime::Watch<Status>::make(Status{});
    status_tx_ = std::move(w.sender);
    start_ = clock_->now();
    loop_ = rt_.spawn(
        [api = client(token_), rx = std::move(w.receiver), c = clock_]() {
          return report_device_loop(api, "dev1", "Laptop", "1.4.2", rx, Millis(60'000), c);
        },
        runtime::asio::use_future);
    ASSERT_TRUE(wait_until([&] { return clock_->pending_alarms() == 1; }));
  }

  // A status the engine built, with this state and one pair.
  static Status built(EngineState state, bool signed_out = false) {
    Status s;
    s.state = state;
    s.signed_out = signed_out;
    s.pairs = {pair_view(PairState::Idle)};
    return s;
  }

  // Runs `trigger` and waits until the loop has dealt with it: it asked for a new alarm
  // and waits on that one alone. False when it didn't within the limit.
  bool handled(const std::function<void()>& trigger) {
    const std::size_t before = clock_->alarms_made();
    trigger();
    return wait_until(
        [&] { return clock_->alarms_made() > before && clock_->pending_alarms() == 1; });
  }
  bool published(Status s) {
    return handled([&] { status_tx_.send(std::move(s)); });
  }
  bool advanced(Millis by) {
    return handled([&] { clock_->advance(by); });
  }
  // The loop still waits for the alarm it had, at `at`: the time moved without waking it.
  bool still_waits_for(Millis at) {
    return clock_->pending_alarms() == 1 && clock_->next_deadline() == at;
  }

  std::vector<std::string> sent_words() {
    std::vector<std::string> out;
    for (auto& r : server().requests_to(kDevicePath)) {
      out.push_back(nlohmann::json::parse(r.body)["status"].get<std::string>());
    }
    return out;
  }

  runtime::Runtime rt_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::WatchSender<Status> status_tx_;
  std::future<void> loop_;
  Millis start_{0};
};

TEST_F(ReportTest, NothingIsSentBeforeTheFirstBuiltStatus) {
  start_loop();
  // The busy flag set on the initial value, and a tick: neither sends the empty record.
  ASSERT_TRUE(handled([&] { status_tx_.modify([](Status& s) { s.busy = true; }); }));
  ASSERT_TRUE(advanced(Millis(60'000)));
  EXPECT_TRUE(sent_words().empty());
  // The first status the engine built goes out at once, with its pairs.
  ASSERT_TRUE(published(built(EngineState::Idle)));
  std::vector<zorv::testing::RecordedRequest> sent = server().requests_to(kDevicePath);
  ASSERT_EQ(sent.size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["status"], "idle");
  EXPECT_EQ(body["pairs"].size(), 1u);
}

TEST_F(ReportTest, TicksComeEveryPeriodFromTheStart) {
  start_loop();
  ASSERT_TRUE(published(built(EngineState::Idle)));  // the first report, at once
  clock_->advance(Millis(59'999));
  EXPECT_TRUE(still_waits_for(start_ + Millis(60'000)));
  EXPECT_EQ(sent_words().size(), 1u);
  ASSERT_TRUE(advanced(Millis(1)));
  EXPECT_EQ(sent_words().size(), 2u);
  ASSERT_TRUE(advanced(Millis(60'000)));
  EXPECT_EQ(sent_words(), (std::vector<std::string>{"idle", "idle", "idle"}));
}

TEST_F(ReportTest, StateChangesAreReportedAtMostEvery5s) {
  start_loop();
  ASSERT_TRUE(published(built(EngineState::Idle)));  // no report yet: sent at once
  ASSERT_EQ(sent_words().size(), 1u);

  // idle, syncing, idle within a second: one wait until 5 s after the report, then
  // nothing, because the word is back to the one reported.
  clock_->advance(Millis(200));
  ASSERT_TRUE(published(built(EngineState::Syncing)));
  EXPECT_TRUE(still_waits_for(clock_->now() + Millis(4'800)));
  status_tx_.send(built(EngineState::Idle));
  ASSERT_TRUE(advanced(Millis(4'800)));
  EXPECT_EQ(sent_words().size(), 1u);

  // A change 10 s after the last report goes out at once.
  clock_->advance(Millis(5'000));
  ASSERT_TRUE(published(built(EngineState::Syncing)));
  EXPECT_EQ(sent_words(), (std::vector<std::string>{"idle", "syncing"}));

  // Same word again: nothing.
  ASSERT_TRUE(published(built(EngineState::Syncing)));
  EXPECT_EQ(sent_words().size(), 2u);
}

TEST_F(ReportTest, NothingIsSentWhileSignedOut) {
  start_loop();
  ASSERT_TRUE(published(built(EngineState::Error, true)));
  EXPECT_TRUE(sent_words().empty());
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_TRUE(advanced(Millis(60'000)));  // the timer keeps running
    EXPECT_TRUE(sent_words().empty());
  }
  ASSERT_TRUE(published(built(EngineState::Idle)));
  EXPECT_EQ(sent_words().size(), 1u);
}

TEST_F(ReportTest, LoopEndsWhenTheStatusWatchCloses) {
  start_loop();
  status_tx_.reset();
  ASSERT_EQ(loop_.wait_for(10s), std::future_status::ready);
  loop_.get();
}

TEST_F(ReportTest, ReportDeviceMarksTheEngineByTheOutcome) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<int> fault;
    bool signed_out_before;
    bool online, signed_out;
    std::size_t requests;
  };
  const Case cases[] = {
      {"success", std::nullopt, false, true, false, 1},
      {"refused", 401, false, false, true, 1},
      {"other failure", 500, false, false, false, 1},
      {"signed out", std::nullopt, true, false, true, 0},
  };
  for (const Case& c : cases) {
    server().clear_requests();
    server().clear_faults();
    if (c.fault) server().add_fault({{"path", kDevicePath}, {"status", *c.fault}});
    AgentConfig config = testing::test_config(server().url());
    config.device_id = "dev1";
    OpenedEngine o =
        testing::open_test_engine(config, testing::test_options(dir.path(), clock_), token_);
    o.engine.signed_out = c.signed_out_before;
    rt_.block_on([&]() { return report_device(o.engine); });
    EXPECT_EQ(o.engine.online, c.online) << c.name;
    EXPECT_EQ(o.engine.signed_out, c.signed_out) << c.name;
    EXPECT_EQ(server().requests_to(kDevicePath).size(), c.requests) << c.name;
  }
}

}  // namespace
}  // namespace zorv::engine
