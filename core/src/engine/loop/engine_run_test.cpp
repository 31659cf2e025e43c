// The engine on its own thread against the test server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/engine_thread.h"
#include "engine/loop/report.h"
#include "engine/loop/run_loop.h"
#include "engine/test_support.h"
#include "harness/test_server.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "state/synced.h"
#include "wait_until.h"
#include "zorv/version.h"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::Millis;
using zorv::testing::TempDir;

constexpr const char* kA = "aaaaaaaaaaaaaaaa";
// PUT requests to this path are the device reports that the tests count.
constexpr const char* kDevicePath = "/api/v1/sync/devices/0123456789abcdef";

using zorv::testing::kWaitLimit;
using zorv::testing::wait_until;

// Polls without blocking, so it serves both inside wait_until and to show that a send is still
// waiting.
bool ready(const std::future<bool>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A listener that hands the engine's event sender to the test and waits to be cancelled.
class EventInjector {
 public:
  // The returned listener captures `this`, so the injector has to outlive the engine that runs it.
  // A later run replaces the kept sender.
  ServerEventListener listener() {
    return [this](api::ApiClient, runtime::Sender<events::ServerEvent> tx) -> runtime::Task<void> {
      {
        // The lock ends with this block: held across the co_await below, it would keep send() out
        // for as long as the listener is suspended.
        std::lock_guard lock(mu_);
        tx_ = std::move(tx);
      }
      cv_.notify_all();
      // Nobody else holds this Notify, so the wait can't be woken and the task ends only by being
      // cancelled.
      co_await runtime::Notify::create()->wait();
    };
  }
  // May be called right after start(): it waits up to kWaitLimit for the listener to hand over its
  // sender. A failed ASSERT here returns from this function only; the calling test goes on.
  void send(events::ServerEvent e) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kWaitLimit, [&] { return tx_.has_value(); }));
    ASSERT_TRUE(tx_->blocking_send(std::move(e)));
  }

 private:
  // Guards `tx_`, which the engine's side writes and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<runtime::Sender<events::ServerEvent>> tx_;
};

// Runs one engine at a time on its own thread, while the test thread watches it through the
// published status, the pass count and the requests the test server recorded. Results are awaited
// with wait_until, since a command that was sent is not yet a command applied.
class EngineRunTest : public testing::ServerSuite {
 protected:
  // Both sides of the pair exist before the engine starts, so no pair is held for a missing
  // folder. A repeated call finds the local folder already there, which create_directory accepts.
  void SetUp() override {
    ServerSuite::SetUp();
    fs::create_directory(dir_.path() / "a");
    server().mkdir("/A");
  }
  // Ends an engine left running by a test that returned early or never stopped it; stop() clears
  // `thread_`, so a test that did stop has nothing left here.
  void TearDown() override {
    if (thread_) stop();
  }

  EngineOptions options(std::shared_ptr<runtime::Clock> clock = runtime::system_clock()) {
    EngineOptions o = testing::test_options(dir_.path() / "state", std::move(clock));
    // Called by the engine while the test thread reads the count, hence the atomic counter. It
    // captures the fixture, which has to outlive the engine.
    o.on_pass = [this] { ++passes_; };
    return o;
  }
  AgentConfig config() {
    return testing::test_config(server().url(), {testing::test_pair(kA, dir_.path() / "a", "/A")});
  }

  // Without a token the suite's valid one is used, and without a listener the injector's, which
  // delivers no events until a test sends one.
  void start(EngineOptions o, std::optional<std::string> token = std::nullopt,
             ServerEventListener listener = {}) {
    if (!listener) listener = injector_.listener();
    auto t = EngineThreadStart::start(config(), token ? token : token_, std::move(o), listener);
    ASSERT_TRUE(t) << t.error().text();
    thread_ = std::move(*t);
  }
  // Valid only between start() and stop(). A test that looks at the engine after its end copies
  // the handle first.
  const EngineHandle& handle() { return thread_->handle(); }
  // Gives a copy of the latest status, so two calls in one condition may see two different states.
  Status status() { return *handle().status_rx.borrow(); }

  // Blocks until the queue takes the command and gives false once the engine has ended. With a
  // full queue it blocks the test thread, so a test expecting that spawns the send instead.
  bool send(EngineCommand c) {
    return rt_.block_on([&]() { return handle().send_command(std::move(c)); });
  }
  // Sends Stop and gives whether the engine ended; a manual clock is moved on meanwhile,
  // for a loop that is settling.
  bool stop(runtime::ManualClock* clock = nullptr) {
    // Spawned rather than awaited, because the queue may be full until the loop moves on, and with
    // a manual clock only this thread can move it on. The lambda keeps its own handle, as
    // `thread_` is reset below.
    auto sent = rt_.spawn([h = handle()]() { return h.send_command(command::Stop{}); },
                          runtime::asio::use_future);
    const bool ended = wait_until([&] {
      // Each round moves manual time by 50 ms, one whole settling period of the loop, then gives
      // the engine 10 ms of real time to react.
      if (clock) clock->advance(Millis(50));
      return thread_->wait_for(10ms);
    });
    thread_.reset();
    sent.wait();
    return ended;
  }

  std::vector<zorv::testing::RecordedRequest> device_reports() {
    std::vector<zorv::testing::RecordedRequest> out;
    for (auto& r : server().requests_to(kDevicePath)) {
      if (r.method == "PUT") out.push_back(std::move(r));
    }
    return out;
  }
  bool has_activity(const std::string& kind, const std::string& text) {
    // One copy for the whole search: begin() and end() have to come from the same list.
    Status s = status();
    return std::any_of(s.activity.begin(), s.activity.end(),
                       [&](const Activity& a) { return a.kind == kind && a.text == text; });
  }

  TempDir dir_;
  runtime::Runtime rt_;
  EventInjector injector_;
  std::atomic<int> passes_{0};
  // Declared last and so destroyed first, while the runtime, the injector and the pass counter
  // that the engine uses still exist.
  std::unique_ptr<EngineThread> thread_;
};

TEST_F(EngineRunTest, ChecksTheSessionReportsFollowsCommandsAndStops) {
  start(options());
  ASSERT_TRUE(wait_until([&] { return passes_ >= 1; }));
  auto me = server().requests_to("/api/v1/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].auth, "bearer:alice");
  EXPECT_EQ(me[0].query, "");
  // The pair's state holds no open conflict, so the start asks for none;
  // RefreshesConflictsAtStartWhenSomeAreOpen covers the other case.
  EXPECT_TRUE(server().requests_to("/api/v1/sync/conflicts").empty());

  Status s = status();
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.state, EngineState::Idle);
  EXPECT_EQ(s.detail, "Up to date");
  ASSERT_EQ(s.pairs.size(), 1u);
  EXPECT_EQ(s.pairs[0].state, PairState::Idle);
  std::stringstream file;
  file << std::ifstream(dir_.path() / "state" / "status.json").rdbuf();
  EXPECT_EQ(nlohmann::json::parse(file.str())["state"], "idle");

  // The first report comes from the start-up step, when the pair still waits for its
  // first pass.
  ASSERT_TRUE(wait_until([&] { return !device_reports().empty(); }));
  // Compared as text, so the order of the keys counts too. The device is "idle" while its pair is
  // still "syncing".
  const std::string want = R"({"name":"Test Laptop","os":"Linux","appVersion":")" +
                           std::string(kVersion) +
                           R"(",)"
                           R"("status":"idle","pairs":[{"localPath":")" +
                           (dir_.path() / "a").string() +
                           R"(","remotePath":"/A","mode":"two-way","status":"syncing"}]})";
  EXPECT_EQ(device_reports()[0].body, want);
  EXPECT_EQ(device_reports()[0].auth, "bearer:alice");

  // Every command ends with a fresh status.
  ASSERT_TRUE(send(command::SetPaused{true}));
  EXPECT_TRUE(wait_until([&] { return status().state == EngineState::Paused; }));
  ASSERT_TRUE(send(command::SetPaused{false}));
  EXPECT_TRUE(wait_until([&] { return status().state == EngineState::Idle && !status().paused; }));

  // The device report loop has sent its own first report by now, at the first change.
  ASSERT_TRUE(wait_until([&] { return device_reports().size() >= 2; }));
  // Counted just before the stop, so that the one report more below is the engine's last, sent on
  // its way out.
  const std::size_t before_stop = device_reports().size();
  EngineHandle kept = handle();
  ASSERT_TRUE(stop());
  EXPECT_EQ(device_reports().size(), before_stop + 1);
  EXPECT_TRUE(kept.status_rx.is_closed());

  // After the end, a command is refused at once.
  auto late =
      rt_.spawn([&]() { return kept.send_command(command::SyncNow{}); }, runtime::asio::use_future);
  // Polled with a limit before get(), so a send that never returned would fail here instead of
  // blocking the test.
  ASSERT_TRUE(wait_until([&] { return ready(late); }));
  EXPECT_FALSE(late.get());
}

// A refused token is an Error state and sends no device report; a server failure is only Offline,
// and reports are still attempted. In both cases the first pass callback still comes.
TEST_F(EngineRunTest, FailedSessionChecks) {
  struct Case {
    const char* name;
    bool valid_token;
    EngineState state;
    std::string activity;
    // Whether report requests reach the server at all; those answered with 500 count as well.
    bool reports;
  };
  const Case cases[] = {
      {"refused token", false, EngineState::Error, "signed out: sign in again", false},
      {"server error", true, EngineState::Offline, "the server broke", true},
  };
  for (const Case& c : cases) {
    // The framework calls SetUp once per test, so the later case needs its own call; the count is
    // cleared because the previous case's passes would end the wait below at once.
    SetUp();
    passes_ = 0;
    if (c.valid_token) {
      // Every request fails, so the first pass's read of the mirror keeps it offline.
      server().add_fault({{"path", "/api/v1/*"},
                          {"times", -1},
                          {"status", 500},
                          {"body", R"({"error":{"code":"boom","message":"the server broke"}})"}});
    }
    start(options(), c.valid_token ? std::nullopt : std::optional<std::string>("bogus"));
    ASSERT_TRUE(wait_until([&] { return passes_ >= 1; })) << c.name;
    EXPECT_EQ(status().state, c.state) << c.name;
    EXPECT_FALSE(status().online) << c.name;
    EXPECT_TRUE(has_activity("error", c.activity)) << c.name;
    ASSERT_TRUE(stop()) << c.name;
    // Checked after the stop, so a report sent while ending is included.
    EXPECT_EQ(!device_reports().empty(), c.reports) << c.name;
    server().clear_faults();
  }
}

// The held session check keeps the engine in its start-up, so no pass is ever counted, and the
// held PUTs cover the report sent while stopping. Stop has to get through all the same.
TEST_F(EngineRunTest, StopsWhileRequestsHang) {
  server().add_fault({{"path", "/api/v1/me"}, {"hold", "hang"}});
  server().add_fault({{"method", "PUT"}, {"path", kDevicePath}, {"hold", "hang"}, {"times", -1}});
  start(options());
  // Stop is sent only once the session check is really under way.
  ASSERT_TRUE(wait_until([&] { return !server().requests_to("/api/v1/me").empty(); }));
  EXPECT_TRUE(stop());
  EXPECT_EQ(passes_, 0);
  // The engine ended while its requests were still unanswered: it waited for none.
  for (const auto& r : server().requests()) EXPECT_EQ(r.ended, "open") << r.path;
  server().clear_faults();
}

TEST_F(EngineRunTest, TheThirtyThirdCommandWaitsForABusyLoop) {
  auto clock = std::make_shared<runtime::ManualClock>();
  start(options(clock));
  ASSERT_TRUE(wait_until([&] { return passes_ == 1; }));

  // One command wakes the loop, which then settles on the manual clock: busy.
  ASSERT_TRUE(send(command::SyncNow{}));
  // A deadline 50 ms ahead shows that the loop has taken the first command and freed its slot.
  // Without this wait that command could still fill a slot, and the last send of the loop below
  // would block the test.
  ASSERT_TRUE(wait_until([&] { return clock->next_deadline() == clock->now() + Millis(50); }));
  for (std::size_t i = 0; i < kCommandSlots; ++i) ASSERT_TRUE(send(command::SyncNow{}));
  auto last = rt_.spawn([h = handle()]() { return h.send_command(command::SyncNow{}); },
                        runtime::asio::use_future);
  // The queue is full and one sender waits for a slot, while the clock stands still and keeps the
  // loop settling.
  ASSERT_TRUE(wait_until([&] { return handle().commands.waiting_senders() == 1; }));
  EXPECT_FALSE(ready(last));

  clock->advance(Millis(50));
  ASSERT_TRUE(wait_until([&] { return ready(last); }));
  EXPECT_TRUE(last.get());
  EXPECT_TRUE(wait_until([&] { return passes_ == 2; }));
  EXPECT_TRUE(stop(clock.get()));
  // All the queued commands and the one that had to wait led to a single further pass.
  EXPECT_EQ(passes_, 2);
}

TEST_F(EngineRunTest, ABurstWithin50msGivesOnePass) {
  auto clock = std::make_shared<runtime::ManualClock>();
  EngineOptions o = options(clock);
  o.watch_debounce = Millis(25);
  start(o);
  ASSERT_TRUE(wait_until([&] { return passes_ == 1; }));
  // Looks through all pending deadlines, not just the next one, since other timers on the same
  // clock may be due sooner.
  auto armed = [&](Millis at) {
    const std::vector<Millis> d = clock->pending_deadlines();
    return std::find(d.begin(), d.end(), at) != d.end();
  };
  // The watcher's batch wakes the loop, which settles on the engine's clock; a server
  // event and a command come meanwhile.
  std::ofstream(dir_.path() / "a" / "new.txt") << "x";
  ASSERT_TRUE(wait_until([&] { return armed(clock->now() + Millis(50)); }));
  injector_.send(events::Disconnected{"burst"});
  ASSERT_TRUE(send(command::SyncNow{}));
  clock->advance(Millis(50));
  // One pass, after which the loop waits for its next pass time: nothing was left over.
  ASSERT_TRUE(wait_until([&] { return passes_ == 2 && armed(clock->now() + o.pass_interval); }));
  // An event or command left in a queue would have woken the loop again and armed another 50 ms of
  // settling.
  EXPECT_FALSE(armed(clock->now() + Millis(50)));
  EXPECT_EQ(passes_, 2);
  EXPECT_TRUE(has_activity("info", "Lost the live connection: burst"));
  EXPECT_TRUE(stop(clock.get()));
}

TEST_F(EngineRunTest, ChangesInANestedNewFolderWakeTheEngine) {
  EngineOptions o = options();
  o.watch_debounce = Millis(50);
  start(o);
  ASSERT_TRUE(wait_until([&] { return passes_ == 1; }));
  // Made only after the first pass, which therefore can't be what finds them; the file follows at
  // once, perhaps before the new folders are watched.
  fs::create_directories(dir_.path() / "a" / "x" / "y" / "z");
  std::ofstream(dir_.path() / "a" / "x" / "y" / "z" / "f.txt") << "x";
  auto on_server = [&](const std::string& content) {
    const nlohmann::json item = server().stat("/A/x/y/z/f.txt");
    return item.is_object() && server().content("/A/x/y/z/f.txt") == content;
  };
  ASSERT_TRUE(wait_until([&] { return on_server("x"); }));

  // The new folder's own watch reports later changes: no pass is asked for.
  std::ofstream(dir_.path() / "a" / "x" / "y" / "z" / "f.txt", std::ios::app) << "more";
  EXPECT_TRUE(wait_until([&] { return on_server("xmore"); }));
}

TEST_F(EngineRunTest, ReportsTheDevicePeriodically) {
  auto clock = std::make_shared<runtime::ManualClock>();
  EngineOptions o = options(clock);
  o.report_interval = Millis(60'000);
  o.pass_interval = Millis(3'600'000);  // the run loop's timer stays out of the way
  // Read before the start, so that the first tick is known exactly: the manual clock stands still
  // until the test moves it.
  const Millis start_at = clock->now();
  start(o);
  // The start-up step's report, and the loop's first one at the first status change.
  ASSERT_TRUE(wait_until([&] { return device_reports().size() >= 2; }));
  ASSERT_TRUE(wait_until([&] { return passes_ >= 1 && status().state == EngineState::Idle; }));
  // The first pass may have left a state change waiting for the spacing between reports;
  // once that is dealt with, the report loop waits for its first tick and nothing sooner.
  clock->advance(kReportSpacing);
  const Millis first_tick = start_at + o.report_interval;
  ASSERT_TRUE(wait_until([&] { return clock->next_deadline() == first_tick; }));
  const std::size_t settled = device_reports().size();
  ASSERT_GE(settled, 2u);
  ASSERT_LE(settled, 3u);

  // With the start at 0, the spacing already passed and this step bring the clock to 59,999 ms,
  // one short of the tick at 60,000. The next step of 1 ms reaches it, and the timer is then set
  // for 120,000.
  clock->advance(Millis(60'000) - kReportSpacing - Millis(1));
  EXPECT_EQ(clock->next_deadline(), first_tick);  // not woken: no report
  EXPECT_EQ(device_reports().size(), settled);
  clock->advance(Millis(1));
  EXPECT_TRUE(wait_until([&] {
    return device_reports().size() == settled + 1 &&
           clock->next_deadline() == first_tick + o.report_interval;
  }));
  clock->advance(Millis(60'000));
  EXPECT_TRUE(wait_until([&] { return device_reports().size() == settled + 2; }));
  EXPECT_TRUE(stop(clock.get()));
  // Two ticks and the report sent on stopping; stop() moves the clock in 50 ms steps, with the
  // next tick a full minute away.
  EXPECT_EQ(device_reports().size(), settled + 3);
}

// Runs the loop without an EngineThread, so the test holds the engine's handle itself and can drop
// it.
TEST_F(EngineRunTest, DroppingEveryHandleEndsTheLoop) {
  runtime::Runtime rt(runtime::RuntimeOptions{.name = "engine", .worker_threads = 2});
  OpenedEngine o = testing::open_test_engine(config(), options(), token_);
  // Engine and command queue are moved into the lambda and on into run_engine, so it can run only
  // once. The runtime is captured by reference and has to outlive the loop.
  auto done = rt.spawn(
      [&rt, engine = std::move(o.engine), commands = std::move(o.commands),
       listener = injector_.listener()]() mutable {
        return run_engine(rt, std::move(engine), std::move(commands), listener);
      },
      runtime::asio::use_future);
  ASSERT_TRUE(wait_until([&] { return passes_ >= 1 && device_reports().size() >= 2; }));
  const std::size_t reports = device_reports().size();
  // No Stop is sent: losing its last command sender is what ends the loop, and it still sends its
  // closing report.
  o.handle = EngineHandle{};
  ASSERT_TRUE(wait_until([&] { return done.wait_for(0s) == std::future_status::ready; }));
  done.get();
  EXPECT_EQ(device_reports().size(), reports + 1);
}

TEST_F(EngineRunTest, DestroyingTheThreadWithoutStopEndsTheEngine) {
  start(options());
  ASSERT_TRUE(wait_until([&] { return passes_ >= 1; }));
  // Copied first, because handle() can't be used while `thread_` is being reset; the copy shows
  // afterwards that the engine's side is closed.
  runtime::WatchReceiver<Status> status_rx = handle().status_rx;
  auto gone = std::async(std::launch::async, [&] { thread_.reset(); });
  ASSERT_TRUE(wait_until([&] { return gone.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(status_rx.is_closed());
}

// Holds the loop inside the callback of its first pass until the test opens the gate,
// so that commands pile up meanwhile.
class HeldEngineRunTest : public EngineRunTest {
 protected:
  EngineOptions held_options() {
    EngineOptions o = options();
    // Shared because the callback has to be copyable, which a plain future is not. A promise gives
    // its future once, so call this once per test.
    o.on_pass = [this, gate = gate_.get_future().share()] {
      // Counts before it waits, so the test can see the first pass while the loop is still held in
      // it.
      if (++passes_ == 1) gate.wait();
    };
    return o;
  }
  std::promise<void> gate_;
};

// The loop's wait takes one command, and the rest are drained after it. Here that one is the Stop,
// so the loop ends before any drain and the SetPaused behind it is never applied.
TEST_F(HeldEngineRunTest, StopTakenByTheWaitLeavesTheQueueAlone) {
  start(held_options());
  ASSERT_TRUE(wait_until([&] { return passes_ == 1; }));
  ASSERT_TRUE(send(command::Stop{}));
  ASSERT_TRUE(send(command::SetPaused{true}));
  gate_.set_value();
  EngineHandle kept = handle();
  // Waits for the end without stop(), so `thread_` stays set and TearDown calls stop() on an ended
  // engine, whose refused send returns at once.
  ASSERT_TRUE(thread_->wait_for(kWaitLimit));
  EXPECT_FALSE(kept.status_rx.borrow()->paused);
  EXPECT_EQ(passes_, 1);
}

// Here the wait takes the Configure, so Stop is met in the drain: the whole drain is applied, even
// what follows the Stop, and the loop then ends without another pass.
TEST_F(HeldEngineRunTest, StopFoundInTheDrainAppliesEveryDrainedCommand) {
  start(held_options());
  ASSERT_TRUE(wait_until([&] { return passes_ == 1; }));
  AgentConfig paused_pair = config();
  paused_pair.pairs[0].paused = true;
  ASSERT_TRUE(send(command::Configure{paused_pair}));  // taken by the wait
  ASSERT_TRUE(send(command::Stop{}));
  ASSERT_TRUE(send(command::SetPaused{true}));  // after the Stop, in the same drain
  gate_.set_value();
  EngineHandle kept = handle();
  ASSERT_TRUE(thread_->wait_for(kWaitLimit));
  Status last = *kept.status_rx.borrow();
  EXPECT_TRUE(last.paused);
  ASSERT_EQ(last.pairs.size(), 1u);
  EXPECT_TRUE(last.pairs[0].paused);
  EXPECT_EQ(passes_, 1);
}

TEST_F(EngineRunTest, RefreshesConflictsAtStartWhenSomeAreOpen) {
  {
    // The inner block closes the database before the engine opens the same file.
    fs::create_directories(dir_.path() / "state");
    Result<StateDb> db = open_state_db(dir_.path() / "state" / "state.db");
    ASSERT_TRUE(db) << db.error().text();
    BaseRow row;
    row.rel = "c.txt";
    row.item_id = "item";
    // This id marks the row as an open conflict, which is what makes the engine ask for the
    // conflicts at its start.
    row.conflict_id = "c1";
    ASSERT_TRUE(upsert_base(*db, kA, row));
  }
  start(options());
  ASSERT_TRUE(wait_until([&] { return passes_ >= 1; }));
  auto asked = server().requests_to("/api/v1/sync/conflicts");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].query, "all=1");
}

TEST_F(EngineRunTest, FollowsTheServersEventStream) {
  // Offline after the session check; the stream's greeting brings the engine online.
  server().add_fault({{"path", "/api/v1/me"}, {"status", 500}});
  start(options(), std::nullopt, stream_listener(runtime::system_clock()));
  ASSERT_TRUE(wait_until([&] { return passes_ >= 1; }));
  ASSERT_TRUE(wait_until([&] { return status().online; }));
  EXPECT_EQ(status().state, EngineState::Idle);

  server().call("POST", "/_test/events/close");
  EXPECT_TRUE(wait_until([&] {
    Status s = status();
    return std::any_of(s.activity.begin(), s.activity.end(), [](const Activity& a) {
      // Only the beginning is compared, since the reason that follows depends on how the
      // connection ended.
      return a.kind == "info" && a.text.rfind("Lost the live connection: ", 0) == 0;
    });
  }));
}

}  // namespace
}  // namespace zorv::engine
