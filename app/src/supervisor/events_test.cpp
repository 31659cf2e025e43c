// The forwarding of an engine's values: which "transfer" and "progress" events and tray
// refreshes each change gets under the limits, with the supervisor's manual clock and a
// stand-in engine that publishes on its watches; statuses applied in arrival order; the
// real engine's values reaching the page.
#include "supervisor/events.h"

#include <atomic>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "supervisor/testing/harness.h"
#include "supervisor/testing/recording_notifier.h"
#include "supervisor/testing/recording_updater.h"

namespace zorv::supervisor {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::SupervisorHarness;
using testing::test_config;

const std::string kPairA = "aaaaaaaaaaaaaaaa";
const std::string kPairB = "bbbbbbbbbbbbbbbb";

// A signed-in supervisor whose stand-in engine is forwarded; `stale` makes the forwarder
// carry the generation before the running engine's, as a replaced engine's does.
struct Forwarding {
  explicit Forwarding(bool stale = false) : stale_(stale) {
    h.sign_in(test_config("https://files.example.com"));
  }

  // Publishes one value and waits until the forwarder has handled it.
  void step(runtime::Millis advance, const std::function<bool(testing::FakeEngines&)>& publish) {
    h.clock().advance(advance);
    const int before = handled.load();
    ASSERT_TRUE(publish(h.fakes()));
    ASSERT_TRUE(eventually([&] { return handled.load() > before; }));
  }
  // Stops the engine (and so the forwarder), then lets every task it started end.
  void finish() {
    h.run([&]() { return h.supervisor().stop_engine(); });
    h.rt().shutdown();
  }
  std::vector<json> payloads(const std::string& name) {
    std::vector<json> out;
    for (const testing::RecordedEvent& e : h.shell().events()) {
      if (e.name == name) out.push_back(json::parse(e.payload));
    }
    return out;
  }
  // Tray updates after the two of the start-up's snapshots (the start, then signed in).
  size_t tray_refreshes() { return h.shell().trays().size() - 2; }

  bool stale_;
  std::atomic<int> handled{0};
  testing::RecordingNotifier notifier;
  SupervisorHarness h{testing::Engines::Fake, nullptr, "", [this](SupervisorOptions& o) {
                        o.notifier = &notifier;
                        o.forward = [this](Supervisor& s, engine::EngineHandle e, uint64_t g) {
                          return forward_engine_events(s, std::move(e), stale_ ? g - 1 : g,
                                                       {.on_handled = [this] { ++handled; }});
                        };
                      }};
};

engine::TransferProgress transfer_at(uint64_t done) {
  return {kPairA, "big/video.mkv", true, done, 100};
}

engine::Progress progress_at(const std::string& pair, Phase phase, uint64_t done) {
  engine::Progress p;
  p.pair = pair;
  p.phase = phase;
  p.done = done;
  p.total = 10;
  return p;
}

// Many small files: each finishes at once, and a finished transfer the page never showed
// changes nothing there, so only the finish of the one last sent skips the limit.
TEST(ForwardingTest, AFinishedTransferGoesOutAtOnceOnlyWhenItWasTheOneShown) {
  struct Step {
    int advance_ms;
    const char* rel;
    uint64_t done;
    bool emitted;
  };
  const Step steps[] = {
      {0, "a.txt", 100, true},     // the first goes out at once
      {10, "b.txt", 100, false},   // finished, never shown: within the limit
      {10, "c.txt", 100, false},   //
      {200, "d.txt", 100, true},   // 210 ms after the last event
      {10, "big.iso", 10, false},  // an unfinished one within the limit
      {200, "big.iso", 50, true},  // shown
      {10, "e.txt", 100, false},   // another file finished while big.iso shows
      {10, "big.iso", 100, true},  // the shown one finished: at once
      {10, "f.txt", 100, false},   // big.iso's finish was the last sent
      {10, "g.txt", 30, false},    //
      {200, "g.txt", 40, true},    // shown
      {10, "h.txt", 100, false},   // finished, never shown
  };
  Forwarding f;
  json expected = json::array();
  for (const Step& s : steps) {
    const engine::TransferProgress v{kPairA, s.rel, true, s.done, 100};
    f.step(runtime::Millis(s.advance_ms), [&](auto& e) { return e.publish_transfer(v); });
    if (s.emitted) expected.push_back(json::parse(transfer_json(v).dump()));
  }
  f.finish();
  EXPECT_EQ(json(f.payloads("transfer")), expected);
}

TEST(ForwardingTest, TransfersGoOutAtMostEvery200MsButTheShownOnesFinishAndClearAtOnce) {
  struct Step {
    int advance_ms;
    std::optional<uint64_t> done;  // nothing: the transfer is cleared
    bool emitted;
  };
  const Step steps[] = {
      {0, 10, true},               // the first goes out at once
      {100, 20, false},            // 100 ms after the last event
      {0, 100, true},              // the shown one finished: regardless of the time
      {50, std::nullopt, false},   // cleared after its finish: the page shows none
      {100, 5, false},             //
      {100, 6, true},              // 200 ms after the last event
      {10, std::nullopt, true},    // the shown one cleared: at once
      {10, std::nullopt, false},   // cleared again
      {300, std::nullopt, false},  // nothing to clear, however late
      {0, 7, true},                //
  };
  Forwarding f;
  json expected = json::array();
  for (const Step& s : steps) {
    std::optional<engine::TransferProgress> v;
    if (s.done) v = transfer_at(*s.done);
    f.step(runtime::Millis(s.advance_ms), [&](auto& e) { return e.publish_transfer(v); });
    if (s.emitted) expected.push_back(v ? json::parse(transfer_json(*v).dump()) : json(nullptr));
  }
  f.finish();
  EXPECT_EQ(json(f.payloads("transfer")), expected);
  // The engine is gone: nothing more can come, and the forwarder sent nothing else.
  EXPECT_FALSE(f.h.fakes().publish_transfer(transfer_at(100)));
  EXPECT_TRUE(f.payloads("progress").empty());
  EXPECT_EQ(f.tray_refreshes(), 0u);
}

TEST(ForwardingTest, ProgressIsStoredAlwaysAndEmittedAndShownInTheTrayUnderItsLimits) {
  struct Step {
    int advance_ms;
    std::optional<engine::Progress> value;
    bool emitted;
    bool tray;
  };
  const Step steps[] = {
      {0, progress_at(kPairA, Phase::Checking, 0), true, true},  // the first: at once
      {100, progress_at(kPairA, Phase::Checking, 1), false, false},
      {200, progress_at(kPairA, Phase::Checking, 2), true, false},  // 300 ms after the last
      {40, progress_at(kPairA, Phase::Syncing, 2), true, true},     // the phase changed
      {10, progress_at(kPairB, Phase::Syncing, 0), true, true},     // the pair changed
      {60, std::nullopt, true, true},                               // cleared
      {100, std::nullopt, false, true},                             // cleared again within 250 ms
  };
  Forwarding f;
  json expected = json::array();
  size_t refreshes = 0;
  for (const Step& s : steps) {
    f.step(runtime::Millis(s.advance_ms), [&](auto& e) { return e.publish_progress(s.value); });
    // Stored whether emitted or not: the next snapshot shows it.
    EXPECT_EQ(f.h.supervisor().lock_state()->progress, s.value);
    if (s.emitted) {
      expected.push_back(s.value ? json::parse(progress_json(*s.value).dump()) : json(nullptr));
    }
    if (s.tray) ++refreshes;
  }
  f.finish();
  EXPECT_EQ(json(f.payloads("progress")), expected);
  EXPECT_EQ(f.tray_refreshes(), refreshes);
}

TEST(ForwardingTest, SteadyProgressInOnePairAndPhaseRefreshesTheTrayEvery2s) {
  Forwarding f;
  // Updates every 100 ms for 4.1 s: events at 0, 300, ..., 3900 ms; the tray at 0, 2 and 4 s.
  for (uint64_t i = 0; i <= 41; ++i) {
    f.step(runtime::Millis(i == 0 ? 0 : 100),
           [&](auto& e) { return e.publish_progress(progress_at(kPairA, Phase::Syncing, i)); });
  }
  f.finish();
  const std::vector<json> sent = f.payloads("progress");
  ASSERT_EQ(sent.size(), 14u);
  for (size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(sent[k]["done"], 3 * k);
  EXPECT_EQ(f.tray_refreshes(), 3u);
}

TEST(ForwardingTest, ValuesOfAReplacedEngineChangeNothing) {
  Forwarding f(/*stale=*/true);
  f.step(runtime::Millis(0),
         [](auto& e) { return e.publish_progress(progress_at(kPairA, Phase::Checking, 0)); });
  f.step(runtime::Millis(0), [](auto& e) {
    engine::Status s;
    s.detail = "from the old engine";
    s.conflicts.push_back({kPairA, "a.txt", "c-1"});
    return e.publish_status(s);
  });
  f.finish();
  EXPECT_TRUE(f.payloads("progress").empty());
  EXPECT_EQ(f.payloads("snapshot").size(), 2u);  // the start-up's alone
  EXPECT_EQ(f.tray_refreshes(), 0u);
  StateGuard s = f.h.supervisor().lock_state();
  EXPECT_FALSE(s->progress.has_value());
  EXPECT_FALSE(s->status.has_value());
  EXPECT_FALSE(s->announced.has_value());
}

// Each status announces the conflicts new since the one applied before it: applied in
// arrival order, a row of statuses that each add one conflict announces each conflict
// once, whichever of them the watch passed on.
TEST(ForwardingTest, StatusesAreAppliedAndPublishedInTheOrderTheyArrived) {
  Forwarding f;
  auto status_upto = [](int n) {
    engine::Status s;
    s.detail = std::to_string(n);
    for (int i = 0; i <= n; ++i) s.conflicts.push_back({kPairA, "c" + std::to_string(i), "id"});
    return s;
  };
  f.step(runtime::Millis(0), [&](auto& e) { return e.publish_status(status_upto(0)); });
  constexpr int kLast = 60;
  for (int n = 1; n <= kLast; ++n) ASSERT_TRUE(f.h.fakes().publish_status(status_upto(n)));
  ASSERT_TRUE(f.h.shell().wait_for([&](const std::vector<testing::RecordedEvent>& events) {
    return !events.empty() && events.back().name == "snapshot" &&
           json::parse(events.back().payload)["status"]["detail"] == std::to_string(kLast);
  }));
  f.finish();
  int last = -1;
  for (const json& snap : f.payloads("snapshot")) {
    if (snap["status"].is_null()) continue;  // the start-up's
    const int n = std::stoi(snap["status"]["detail"].get<std::string>());
    EXPECT_GT(n, last) << "a status was published after a newer one";
    last = n;
  }
  EXPECT_EQ(last, kLast);
  EXPECT_EQ(f.h.supervisor().lock_state()->status->detail, std::to_string(kLast));
  int announced = 0;
  for (const testing::Shown& n : f.notifier.shown()) {
    announced += n.title == "Conflict detected" ? 1 : std::stoi(n.body);
  }
  EXPECT_EQ(announced, kLast);
}

TEST(ForwardingTest, TheUpdateCheckAfterASignInIsNotUserStarted) {
  SupervisorHarness h;
  testing::RecordingUpdater updater;
  spawn_update_check(h.rt(), updater);
  ASSERT_TRUE(eventually([&] { return !updater.checks().empty(); }));
  EXPECT_EQ(updater.checks(), std::vector<bool>{false});
}

// The real engine against the test server: its pass reaches the page as "progress",
// "transfer" and "snapshot" events, and the status as the supervisor's.
TEST(ForwardingTest, TheRealEnginesPassReachesThePage) {
  zorv::testing::TestServer server;
  server.add_user("alice", "secret-pw");
  const std::string token = server.issue_token("alice");
  server.mkdir("/Docs");
  SupervisorHarness h(testing::Engines::Real, nullptr, "",
                      [](SupervisorOptions& o) { o.forward = engine_forwarder(); });
  const std::filesystem::path local = h.state_dir() / "Docs";
  std::filesystem::create_directories(local);
  std::ofstream(local / "note.txt") << "hello";
  // The part is held at the server until its transfer has reached the page: a transfer
  // of five bytes is over before a loaded machine's forwarder looks at it otherwise.
  server.add_fault({{"method", "PUT"}, {"path", "/api/v1/uploads/*"}, {"hold", "part"}});
  h.sign_in(test_config(server.url(), {PairConfig{kPairA, local.string(), "/Docs", Mode::TwoWay,
                                                  FirstSync::Merge, false}}),
            token);
  ASSERT_TRUE(h.shell().wait_for([](const std::vector<testing::RecordedEvent>& events) {
    for (const testing::RecordedEvent& e : events) {
      if (e.name != "transfer") continue;
      const json t = json::parse(e.payload);
      if (t.is_object() && t["rel"] == "note.txt") return true;
    }
    return false;
  }));
  server.release("part");
  auto idle_with_upload = [](const std::vector<testing::RecordedEvent>& events) {
    for (const testing::RecordedEvent& e : events) {
      if (e.name != "snapshot") continue;
      const json s = json::parse(e.payload)["status"];
      if (!s.is_null() && s["state"] == "idle" && s["uploads"] == 1) return true;
    }
    return false;
  };
  ASSERT_TRUE(h.shell().wait_for(idle_with_upload));
  h.run([&]() { return h.supervisor().stop_engine(); });
  bool progress = false;
  bool transfer = false;
  for (const testing::RecordedEvent& e : h.shell().events()) {
    const json p = json::parse(e.payload);
    if (p.is_null()) continue;
    progress = progress || (e.name == "progress" && p["pair"] == kPairA);
    transfer = transfer || (e.name == "transfer" && p["rel"] == "note.txt");
  }
  EXPECT_TRUE(progress);
  EXPECT_TRUE(transfer);
  EXPECT_EQ(h.supervisor().lock_state()->status->uploads, 1u);
}

}  // namespace
}  // namespace zorv::supervisor
