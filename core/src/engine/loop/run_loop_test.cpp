// The run loop's steps one by one, on an engine that does not run.
#include "engine/loop/run_loop.h"

#include <gtest/gtest.h>

#include "engine/base/status.h"
#include "engine/test_support.h"
#include "harness/test_server.h"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;
using runtime::Millis;
using zorv::testing::TempDir;

// Id of the fixture's one pair, and the first half of its keys in the waiting map.
constexpr const char* kA = "aaaaaaaaaaaaaaaa";

// Opens an engine over one pair with a real temporary folder and a manual clock, so that deadlines
// move only when a test advances the time.
class RunLoopStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "a");
    EngineOptions o = testing::test_options(dir_.path() / "state", clock_);
    o.pass_interval = Millis(15'000);
    opened_.emplace(testing::open_test_engine(
        testing::test_config("http://127.0.0.1:9",
                             {testing::test_pair(kA, dir_.path() / "a", "/A")}),
        std::move(o)));
    // Each test starts with an empty pending list and a fresh mirror, so whatever it finds there
    // was put there by its own steps.
    pair().pending.clear();
    engine().server_stale = false;
  }
  Engine& engine() { return opened_->engine; }
  PairRuntime& pair() { return engine().pairs[0]; }

  TempDir dir_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  // Declared last, so it is destroyed first, while the clock and the folder with the engine's
  // state still exist.
  std::optional<OpenedEngine> opened_;
};

TEST_F(RunLoopStepTest, WakeTimeIsThePassIntervalOrAnEarlierRetry) {
  const Millis now = clock_->now();
  EXPECT_EQ(next_wake_time(engine()), now + Millis(15'000));
  // 20 s lies beyond the 15 s pass interval, so this retry leaves the wake-up where it was; the 2
  // s one below brings it forward.
  schedule_retry(engine(), kA, "late", "r", Millis(20'000));
  EXPECT_EQ(next_wake_time(engine()), now + Millis(15'000));
  schedule_retry(engine(), kA, "soon", "r", Millis(2'000));
  EXPECT_EQ(next_wake_time(engine()), now + Millis(2'000));
  // An inactive entry counts too: the timer reads every deadline.
  engine().waiting.at({kA, "soon"}).active = false;
  EXPECT_EQ(next_wake_time(engine()), now + Millis(2'000));
}

TEST_F(RunLoopStepTest, TimerQueuesDueRetriesAndMovesThemAnHourOn) {
  schedule_retry(engine(), kA, "due", "r", Millis(1'000));
  schedule_retry(engine(), kA, "later", "r", Millis(60'000));
  schedule_retry(engine(), "ffffffffffffffff", "removed-pair", "r", Millis(1'000));
  // Puts the clock exactly on the first deadline, which already counts as due, and leaves 59 s of
  // the 60 s retry.
  clock_->advance(Millis(1'000));
  engine().online = true;
  run_timer_step(engine());
  EXPECT_EQ(pair().pending, std::vector{PendingEntry::folder("due")});
  EXPECT_EQ(engine().waiting.at({kA, "due"}).deadline, clock_->now() + Millis(3'600'000));
  EXPECT_EQ(engine().waiting.at({kA, "later"}).deadline, clock_->now() + Millis(59'000));
  // A retry of a pair that no longer exists stays in the map, an hour further on.
  EXPECT_EQ(engine().waiting.at({"ffffffffffffffff", "removed-pair"}).deadline,
            clock_->now() + Millis(3'600'000));
  EXPECT_FALSE(engine().server_stale);

  // Offline: the mirror is stale, so the pass tries the server again.
  engine().online = false;
  run_timer_step(engine());
  EXPECT_TRUE(engine().server_stale);
}

TEST_F(RunLoopStepTest, TimerLooksAgainAtAPairWhoseFolderCameBack) {
  pair().hold = Hold::local_missing();
  fs::remove(dir_.path() / "a");
  run_timer_step(engine());
  EXPECT_TRUE(pair().pending.empty());
  fs::create_directory(dir_.path() / "a");
  run_timer_step(engine());
  // The empty rel stands for the pair's root, so the whole pair is looked at again.
  EXPECT_EQ(pair().pending, std::vector{PendingEntry::folder("")});
  EXPECT_EQ(pair().hold, Hold::local_missing());  // the pass decides

  // Other holds wait for the user.
  pair().pending.clear();
  // The local folder exists at this point, so it is the kind of hold that keeps the list empty.
  pair().hold = Hold::remote_missing();
  run_timer_step(engine());
  EXPECT_TRUE(pair().pending.empty());
}

TEST_F(RunLoopStepTest, ServerEvents) {
  apply_server_event(engine(), events::Hello{});
  EXPECT_TRUE(engine().online && engine().server_stale);
  // Clears what Hello set, so that the next check can pass only if Changes sets both flags itself.
  engine().server_stale = false;
  engine().online = false;
  apply_server_event(engine(), events::Changes{});
  EXPECT_TRUE(engine().online && engine().server_stale);

  apply_server_event(engine(), events::Disconnected{"connection reset"});
  ASSERT_EQ(engine().activity.size(), 1u);
  EXPECT_EQ(engine().activity.front(), (Activity{clock_->wall_ms(), "", "", "info",
                                                 "Lost the live connection: connection reset"}));
  // The loss above came while the engine was online and was noted; one that comes while it is
  // offline adds no entry.
  engine().online = false;
  apply_server_event(engine(), events::Disconnected{"again"});
  EXPECT_EQ(engine().activity.size(), 1u);
  EXPECT_FALSE(engine().online);

  engine().server_stale = false;
  apply_server_event(engine(), events::Conflict{api::ConflictEvent{"c1", "item", std::nullopt}});
  // All three flags must still be off: a conflict event by itself neither marks the mirror stale
  // nor shows the engine online.
  EXPECT_FALSE(engine().server_stale || engine().online || engine().signed_out);
  EXPECT_EQ(engine().activity.size(), 1u);

  apply_server_event(engine(), events::SignedOut{});
  EXPECT_TRUE(engine().signed_out);
}

TEST(ConflictChoices, ApplyResolvedSettleVanishedKeepOpen) {
  const std::vector<ConflictRow> open = {
      {"p", "gone.txt", "c-gone"},
      {"p", "open.txt", "c-open"},
      {"p", "server.txt", "c-server"},
      {"q", "both.txt", "c-both"},
  };
  // Listed in another order than `open` and with c-other, which isn't open here: the result must
  // follow `open` and leave that one out.
  const std::vector<api::SyncConflict> server = {
      {"c-both", "i4", "/Q/both.txt", "keep-both", 5},
      {"c-open", "i2", "/P/open.txt", std::nullopt, std::nullopt},
      {"c-server", "i3", "/P/server.txt", "server", 4},
      {"c-other", "i9", "/P/other.txt", "computer", 1},
  };
  EXPECT_EQ(conflict_choices(open, server),
            (std::vector<std::pair<std::string, std::string>>{
                {"c-gone", "computer"}, {"c-server", "server"}, {"c-both", "keep-both"}}));
  // With an empty server list all four count as vanished, c-open included, so each gets a choice.
  EXPECT_EQ(conflict_choices(open, {}).size(), 4u);
}

}  // namespace
}  // namespace zorv::engine
