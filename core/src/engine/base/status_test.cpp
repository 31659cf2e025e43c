/*
 * Checks the activity list, the waiting list and the status snapshot on an engine opened in a
 * temporary folder, with two pairs and a clock that the tests move by hand. A test sets engine
 * fields, database rows or outcomes directly, then reads the lists, the result of build_status, or
 * what publish_status and set_busy leave in the watch and in status.json. The two table tests put
 * back the state they depend on before each case. No server is started: online is a flag that the
 * tests set.
 */
#include "engine/base/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "api/api_error.h"
#include "engine/base/log.h"
#include "engine/pass/pair_pass.h"
#include "engine/test_support.h"
#include "harness/test_server.h"
#include "state/synced.h"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;
using runtime::Millis;
using zorv::testing::TempDir;

constexpr const char* kA = "aaaaaaaaaaaaaaaa";
constexpr const char* kB = "bbbbbbbbbbbbbbbb";

// Members are destroyed in reverse order, so the engine goes first, while the clock and the
// temporary folder it was opened with still exist; keep opened_ last.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "a");
    fs::create_directory(dir_.path() / "b");
    opened_.emplace(testing::open_test_engine(
        testing::test_config("http://127.0.0.1:9",
                             {testing::test_pair(kA, dir_.path() / "a", "/A"),
                              testing::test_pair(kB, dir_.path() / "b", "/B")}),
        testing::test_options(dir_.path() / "state", clock_)));
  }

  Engine& engine() { return opened_->engine; }
  EngineHandle& handle() { return opened_->handle; }
  fs::path status_file() const { return dir_.path() / "state" / "status.json"; }

  // An engine that is online with nothing pending.
  void settle() {
    // An offline engine reports that before conflicts, busy or idle, and a pending entry makes its
    // pair Waiting, so either would hide the state a test is after.
    engine().online = true;
    for (PairRuntime& p : engine().pairs) p.pending.clear();
  }

  // A conflict is a base row with a conflict id, here made from the path: "c.txt" gets "c-c.txt".
  // A failed ASSERT returns from this helper only; the test goes on, marked as failed.
  void add_conflict(const char* pair, const char* rel) {
    BaseRow b;
    b.rel = rel;
    b.item_id = std::string("id-") + rel;
    b.conflict_id = std::string("c-") + rel;
    ASSERT_TRUE(upsert_base(engine().db, pair, b));
  }
  void add_problem(const char* pair, const char* rel) {
    ASSERT_TRUE(set_problem(engine().db, pair, rel, "a reason", 1));
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Activity& a : opened_->engine.activity) out.push_back(a.text);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::optional<OpenedEngine> opened_;
};

// Entries T0 to T200 are one more than the list keeps, so T0 drops off the back. The status takes
// the newest 50 of the rest: T200 down to T151.
TEST_F(StatusTest, ActivityKeepsTheNewest200AndTheStatusShows50) {
  for (int i = 0; i < 201; ++i) {
    record_activity(engine(), kA, "r" + std::to_string(i), "info", "T" + std::to_string(i));
    clock_->advance(Millis(1));
  }
  ASSERT_EQ(engine().activity.size(), 200u);
  EXPECT_EQ(engine().activity.front().text, "T200");
  EXPECT_EQ(engine().activity.back().text, "T1");
  const Activity& newest = engine().activity.front();
  EXPECT_EQ(newest, (Activity{clock_->wall_ms() - 1, kA, "r200", "info", "T200"}));

  Status s = build_status(engine());
  ASSERT_EQ(s.activity.size(), 50u);
  EXPECT_EQ(s.activity.front().text, "T200");
  EXPECT_EQ(s.activity.back().text, "T151");
}

// Attempt n waits 5 s times 2^(n-1): the seventh 320 s, while the eighth would be 640 s and is cut
// to 600 s. Of the ten attempts, 1, 5 and 10 add a Waiting activity.
TEST_F(StatusTest, BackOffDoublesFrom5sTo600sAndSaysWaitingOnAttempts1And5n) {
  const int64_t want_secs[] = {5, 10, 20, 40, 80, 160, 320, 600, 600, 600};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    const std::size_t before = engine().activity.size();
    schedule_retry(engine(), kA, "f.txt", "the reason", std::nullopt);
    const RetryState& r = engine().waiting.at({kA, "f.txt"});
    EXPECT_EQ(r.attempts, static_cast<uint32_t>(attempt));
    EXPECT_TRUE(r.active);
    EXPECT_EQ(r.deadline - clock_->now(), Millis(want_secs[attempt - 1] * 1000)) << attempt;
    const bool says = attempt == 1 || attempt % 5 == 0;
    ASSERT_EQ(engine().activity.size(), before + (says ? 1 : 0)) << attempt;
    if (says) {
      EXPECT_EQ(engine().activity.front(),
                (Activity{clock_->wall_ms(), kA, "f.txt", "info", "Waiting: the reason"}));
    }
    // Ten steps of 1 s put the first failure 10 s back by the end of the loop, so a first_seen
    // rewritten by a later attempt would show.
    clock_->advance(Millis(1000));
  }
  // The first failure's instant stays.
  EXPECT_EQ(engine().waiting.at({kA, "f.txt"}).first_seen, clock_->now() - Millis(10'000));
}

// The clock stands still throughout, so each deadline is t0 plus the delay alone. The steps build
// on each other: the attempts counted for f.txt carry over until a success removes its entry.
TEST_F(StatusTest, ItemOutcomesSettleTheWaitingList) {
  const PlannedAction upload = PlannedAction::Upload{std::nullopt, std::nullopt, "f.txt"};
  const Millis t0 = clock_->now();

  // Still being written: 1.15 s, no back-off, no activity.
  ASSERT_TRUE(note_item_failure(engine(), kA, upload,
                                tl::unexpected(ActionError::reason("still being written")), 0));
  EXPECT_EQ(engine().waiting.at({kA, "f.txt"}).deadline, t0 + Millis(1150));
  EXPECT_TRUE(engine().activity.empty());

  // A failure with an error: its long text as an "error" activity, then a back-off.
  Error io = Error("disk full").wrap("writing f.txt");
  ASSERT_TRUE(note_item_failure(engine(), kA, upload, tl::unexpected(ActionError::failed(io)), 0));
  // The text puts the wrapping context before its cause. There is no Waiting entry beside it,
  // because this is attempt 2, neither the first nor a fifth.
  EXPECT_EQ(texts(), (std::vector<std::string>{"writing f.txt: disk full"}));
  // The still-being-written wait counted as attempt 1, so this failure is attempt 2 and its
  // back-off is 10 s, not 5 s.
  EXPECT_EQ(engine().waiting.at({kA, "f.txt"}).attempts, 2u);
  EXPECT_EQ(engine().waiting.at({kA, "f.txt"}).deadline, t0 + Millis(10'000));

  // An item error whose text is exactly the busy reason waits 1.15 s too.
  record_item_error(engine(), kB, "g.txt", Error("still being written"));
  EXPECT_EQ(engine().waiting.at({kB, "g.txt"}).deadline, t0 + Millis(1150));

  // Success removes the entry; the next failure starts again at 5 s.
  ASSERT_TRUE(note_item_failure(engine(), kA, upload, {}, 0));
  EXPECT_FALSE(engine().waiting.contains({kA, "f.txt"}));
  ASSERT_TRUE(note_item_failure(engine(), kA, upload,
                                tl::unexpected(ActionError::reason("changed while syncing")), 0));
  EXPECT_EQ(engine().waiting.at({kA, "f.txt"}).deadline, t0 + Millis(5000));
  EXPECT_EQ(engine().activity.front().text, "Waiting: changed while syncing");

  // A move's path is its destination.
  ASSERT_TRUE(note_item_failure(engine(), kA, PlannedAction::MoveHere{"old", "new"},
                                tl::unexpected(ActionError::reason("vanished")), 0));
  EXPECT_TRUE(engine().waiting.contains({kA, "new"}));
}

// A 401 answer and an interruption are handed back as the result and leave no waiting entry, no
// activity and no progress. A 500 answer concerns the item alone: the call succeeds, as it does
// for a finished item.
TEST_F(StatusTest, ErrorsThatStopThePassComeBackUntouched) {
  const PlannedAction upload = PlannedAction::Upload{std::nullopt, std::nullopt, "f.txt"};
  engine().progress_tx.send(Progress{.pair = kA});
  // Both errors are wrapped, so they are recognised only by looking through their causes, and the
  // returned text must still hold the whole chain.
  const Error refused =
      api::http_status_error(401, "unauthorized", "sign in again", nullptr).wrap("uploading");
  const Error stopped = interrupted_error().wrap("hashing f.txt");
  for (const Error& e : {refused, stopped}) {
    Result<void> r =
        note_item_failure(engine(), kA, upload, tl::unexpected(ActionError::failed(e)), 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), e.text());
  }
  EXPECT_TRUE(engine().waiting.empty());
  EXPECT_TRUE(engine().activity.empty());
  EXPECT_EQ(engine().progress_tx.borrow()->value().done, 0u);

  // Any other outcome counts the item as done in the open progress.
  const Error other = api::http_status_error(500, "oops", "server broke", nullptr);
  ASSERT_TRUE(
      note_item_failure(engine(), kA, upload, tl::unexpected(ActionError::failed(other)), 7));
  ASSERT_TRUE(note_item_failure(engine(), kA, upload, {}, 5));
  EXPECT_EQ(engine().progress_tx.borrow()->value().done, 2u);
  // 7 bytes from the failed item and 5 from the successful one: a failure counts its bytes as
  // well, while the two calls that gave their error back, with 7 each, added nothing.
  EXPECT_EQ(engine().progress_tx.borrow()->value().bytes_done, 12u);
}

// The rules in order: signed out, offline, paused, needs attention, busy, idle. Some cases meet
// lower rules as well, to show which one wins: the first is also offline and paused, and the one
// with a single conflict is also busy.
TEST_F(StatusTest, StateAndDetailFollowTheFirstMatchingRule) {
  struct Case {
    const char* name;
    bool signed_out, online, paused, held, busy;
    int conflicts, problems;
    EngineState state;
    const char* detail;
    int waiting = 0;  // items of the first pair waiting to be retried
    int writing = 0;  // files of the first pair put off while they are still being written
  };
  const Case cases[] = {
      {"signed out", true, false, true, false, false, 0, 0, EngineState::Error,
       "Signed out: sign in again"},
      {"offline", false, false, true, false, false, 0, 0, EngineState::Offline,
       "Can't reach the server"},
      {"paused", false, true, true, true, false, 1, 0, EngineState::Paused, "Paused"},
      {"one conflict", false, true, false, false, true, 1, 0, EngineState::Attention, "1 conflict"},
      {"everything", false, true, false, true, false, 2, 1, EngineState::Attention,
       "2 conflicts, 1 can't sync, a folder needs a decision"},
      {"busy", false, true, false, false, true, 0, 0, EngineState::Syncing, "Syncing"},
      {"idle", false, true, false, false, false, 0, 0, EngineState::Idle, "Up to date"},
      {"idle while items wait", false, true, false, false, false, 0, 0, EngineState::Idle,
       "2 waiting to retry", 2},
      {"busy while items wait", false, true, false, false, true, 0, 0, EngineState::Syncing,
       "Syncing", 1},
      // Files still being written wait as new files do, not as failures.
      {"idle while files are written", false, true, false, false, false, 0, 0, EngineState::Idle,
       "Up to date", 0, 3},
      {"idle while items wait and files are written", false, true, false, false, false, 0, 0,
       EngineState::Idle, "1 waiting to retry", 1, 3},
  };
  settle();
  for (const Case& c : cases) {
    engine().waiting.clear();
    for (int i = 0; i < c.waiting; ++i) {
      engine().waiting[WaitKey(kA, "w" + std::to_string(i))] = RetryState{Millis(0), Millis(0), 1};
    }
    for (int i = 0; i < c.writing; ++i) {
      // Goes through schedule_retry with the busy reason, unlike the plain entries above. With one
      // plain entry and three of these the detail is "1 waiting to retry", not 4.
      schedule_retry(engine(), kA, "new" + std::to_string(i), kStillWriting, kStillWritingDelay);
    }
    // An entry whose retry is being tried now, and one of a pair that is gone, count not.
    engine().waiting[WaitKey(kA, "in the pass")] = RetryState{Millis(0), Millis(0), 1, false};
    engine().waiting[WaitKey("ffffffffffffffff", "x")] = RetryState{Millis(0), Millis(0), 1};
    ASSERT_TRUE(engine().db.execute("DELETE FROM base"));
    ASSERT_TRUE(engine().db.execute("DELETE FROM problems"));
    engine().pairs[1].hold.reset();
    engine().signed_out = c.signed_out;
    engine().online = c.online;
    engine().config.paused = c.paused;
    if (c.held) engine().pairs[1].hold = Hold::deletes(3);
    // Busy is kept in the watched status itself, from which build_status carries it over; set_busy
    // would publish as well.
    engine().status_tx.modify([&](Status& s) { s.busy = c.busy; });
    // Conflicts go to the first pair, the problem and the hold to the second, so the detail has to
    // add up both pairs. The fixed names allow two conflicts and one problem, the most a case asks
    // for.
    for (int i = 0; i < c.conflicts; ++i) add_conflict(kA, i == 0 ? "x" : "y");
    for (int i = 0; i < c.problems; ++i) add_problem(kB, "p");
    Status s = build_status(engine());
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.detail, c.detail) << c.name;
    // The flags are reported as they are, even where a higher rule decided the state: the
    // signed-out case still says that it is paused.
    EXPECT_EQ(s.busy, c.busy) << c.name;
    EXPECT_EQ(s.signed_out, c.signed_out) << c.name;
    EXPECT_EQ(s.paused, c.paused) << c.name;
    EXPECT_EQ(s.conflicts.size(), static_cast<std::size_t>(c.conflicts)) << c.name;
  }
}

// The conflict and the problems stay in place for every case, and the last one is still Idle: they
// are counted in the pair's row but don't change its state. Overlaps show the order: paused beats
// a hold, syncing beats a pending entry.
TEST_F(StatusTest, PairStatesFollowTheFirstMatchingRule) {
  settle();
  add_conflict(kA, "c.txt");
  add_problem(kA, "p1");
  add_problem(kA, "p2");
  add_problem(kB, "p3");
  PairRuntime& a = engine().pairs[0];
  struct Case {
    const char* name;
    std::function<void()> arrange;
    PairState a_state;
  };
  const Case cases[] = {
      {"paused with a hold",
       [&] {
         a.config.paused = true;
         a.hold = Hold::deletes(4);
       },
       PairState::Paused},
      {"engine paused", [&] { engine().config.paused = true; }, PairState::Paused},
      {"held", [&] { a.hold = Hold::remote_missing(); }, PairState::Attention},
      {"offline", [&] { engine().online = false; }, PairState::Offline},
      {"signed out", [&] { engine().signed_out = true; }, PairState::Offline},
      {"syncing",
       [&] {
         engine().busy_pair = kA;
         a.pending.push_back(PendingEntry::folder(""));
       },
       PairState::Syncing},
      {"waiting", [&] { a.pending.push_back(PendingEntry::file("f")); }, PairState::Waiting},
      {"an item waits to be retried",
       [&] {
         engine().waiting[WaitKey(kA, "f")] = RetryState{Millis(0), Millis(0), 1};
       },
       PairState::Waiting},
      {"an item of the other pair waits",
       [&] {
         engine().waiting[WaitKey(kB, "f")] = RetryState{Millis(0), Millis(0), 1};
       },
       PairState::Idle},
      {"idle", [] {}, PairState::Idle},
  };
  for (const Case& c : cases) {
    // Everything a case may arrange is put back first, so no case sees what an earlier one left.
    engine().waiting.clear();
    a.config.paused = false;
    a.hold.reset();
    a.pending.clear();
    engine().config.paused = false;
    engine().online = true;
    engine().signed_out = false;
    engine().busy_pair.reset();
    c.arrange();
    Status s = build_status(engine());
    ASSERT_EQ(s.pairs.size(), 2u);
    EXPECT_EQ(s.pairs[0].state, c.a_state) << c.name;
    EXPECT_EQ(s.pairs[0].hold, a.hold) << c.name;
    EXPECT_EQ(s.pairs[0].conflicts, 1u);
    EXPECT_EQ(s.pairs[0].problems, 2u);
    EXPECT_EQ(s.pairs[1].problems, 1u);
    EXPECT_EQ(s.pairs[1].conflicts, 0u);
  }
}

TEST_F(StatusTest, PublishWritesStatusJsonInKeyOrder) {
  settle();
  engine().pairs[0].hold = Hold::deletes(3);
  engine().pairs[0].last_sync = 1234;
  engine().last_sync = 99;
  engine().uploads = 2;
  add_conflict(kA, "c.txt");
  add_problem(kB, "p.txt");
  record_activity(engine(), "", "", "info", "Hello");
  publish_status(engine());

  std::stringstream got;
  got << std::ifstream(status_file()).rdbuf();
  // The text is compared whole, which fixes the key order, the indent and the lack of a final
  // newline. The folder paths are spliced in as they are, so they must hold no character that JSON
  // escapes.
  const std::string want = R"({
  "state": "attention",
  "detail": "1 conflict, 1 can't sync, a folder needs a decision",
  "online": true,
  "signedOut": false,
  "paused": false,
  "pairs": [
    {
      "id": "aaaaaaaaaaaaaaaa",
      "localPath": ")" + (dir_.path() / "a").string() +
                           R"(",
      "remotePath": "/A",
      "mode": "two-way",
      "paused": false,
      "hold": {
        "kind": "deletes",
        "count": 3
      },
      "state": "attention",
      "lastSync": 1234,
      "conflicts": 1,
      "problems": 0
    },
    {
      "id": "bbbbbbbbbbbbbbbb",
      "localPath": ")" + (dir_.path() / "b").string() +
                           R"(",
      "remotePath": "/B",
      "mode": "two-way",
      "paused": false,
      "hold": null,
      "state": "idle",
      "lastSync": null,
      "conflicts": 0,
      "problems": 1
    }
  ],
  "conflicts": [
    {
      "pair": "aaaaaaaaaaaaaaaa",
      "rel": "c.txt",
      "conflictId": "c-c.txt"
    }
  ],
  "problems": [
    {
      "pair": "bbbbbbbbbbbbbbbb",
      "rel": "p.txt",
      "reason": "a reason"
    }
  ],
  "lastSync": 99,
  "activity": [
    {
      "at": 1700000000000,
      "pair": "",
      "rel": "",
      "kind": "info",
      "text": "Hello"
    }
  ],
  "uploads": 2,
  "downloads": 0,
  "copies": 0,
  "busy": false
})";
  EXPECT_EQ(got.str(), want);
  EXPECT_FALSE(fs::exists(status_file().parent_path() / "status.json.tmp"));
  EXPECT_EQ(*handle().status_rx.borrow(), build_status(engine()));
}

// A status.json that cannot be replaced stays as it was; the watch still gets the status,
// and the log says why once for each cause.
TEST_F(StatusTest, FileFailuresLeaveTheOldFileAndStillPublish) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(log);
  engine_log().sinks().push_back(sink);
  // Takes the sink out again however the test ends, since the engine's log outlives the stream
  // that the sink writes into.
  struct Unhook {
    std::shared_ptr<spdlog::sinks::sink> sink;
    ~Unhook() { std::erase(engine_log().sinks(), sink); }
  } unhook{sink};
  auto warnings = [&log] {
    std::string text = log.str();
    size_t n = 0;
    for (size_t at = text.find("couldn't write status.json"); at != std::string::npos;
         at = text.find("couldn't write status.json", at + 1)) {
      ++n;
    }
    return n;
  };
  settle();
  publish_status(engine());
  std::stringstream before;
  before << std::ifstream(status_file()).rdbuf();
  // A directory under the temporary name can't be opened for writing, so the replacement fails
  // before status.json is touched.
  fs::create_directory(status_file().parent_path() / "status.json.tmp");
  // The next status must differ from the one on file, or a successful write would look the same as
  // none.
  engine().config.paused = true;
  const uint64_t version = handle().status_rx.version();
  publish_status(engine());
  std::stringstream after;
  after << std::ifstream(status_file()).rdbuf();
  EXPECT_EQ(after.str(), before.str());
  EXPECT_EQ(handle().status_rx.version(), version + 1);
  EXPECT_EQ(handle().status_rx.borrow()->state, EngineState::Paused);
  publish_status(engine());
  // Both publishes failed for the same cause, so only the first was logged.
  EXPECT_EQ(warnings(), 1u) << log.str();
  EXPECT_NE(log.str().find("Is a directory"), std::string::npos) << log.str();

  // Text that no JSON writer can write leaves the file too.
  fs::remove(status_file().parent_path() / "status.json.tmp");
  // The byte 0xff never occurs in UTF-8, so this status can't be turned into JSON text.
  record_activity(engine(), "", "", "error", "bad \xff byte");
  publish_status(engine());
  std::stringstream third;
  third << std::ifstream(status_file()).rdbuf();
  EXPECT_EQ(third.str(), before.str());
  EXPECT_EQ(handle().status_rx.borrow()->activity.front().text, "bad \xff byte");
  // The cause is a new one, so it is logged even though no write succeeded in between.
  EXPECT_EQ(warnings(), 2u) << log.str();
}

TEST_F(StatusTest, BusyLivesInTheWatchAndClearsProgressWhenItEnds) {
  settle();
  set_busy(engine(), true);
  EXPECT_TRUE(handle().status_rx.borrow()->busy);
  EXPECT_EQ(handle().status_rx.borrow()->state, EngineState::Syncing);
  const uint64_t v = handle().status_rx.version();
  set_busy(engine(), true);  // unchanged and busy: nothing
  EXPECT_EQ(handle().status_rx.version(), v);

  engine().progress_tx.send(Progress{.pair = kA});
  engine().transfer_tx.send(TransferProgress{.pair = kA, .rel = "f"});
  set_busy(engine(), false);
  EXPECT_FALSE(*handle().progress_rx.borrow());
  EXPECT_FALSE(*handle().transfer_rx.borrow());
  EXPECT_FALSE(handle().status_rx.borrow()->busy);
  EXPECT_EQ(handle().status_rx.borrow()->state, EngineState::Idle);
  const uint64_t v2 = handle().status_rx.version();
  set_busy(engine(), false);  // unchanged and idle: published again
  EXPECT_GT(handle().status_rx.version(), v2);
}

}  // namespace
}  // namespace zorv::engine
