// New engine statuses as the user learns of them: which notifications each status in a
// row raises, what is stored and published, with a recording notification plugin.
#include "supervisor/notices.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "supervisor/testing/harness.h"
#include "supervisor/testing/recording_notifier.h"

namespace zorv::supervisor {
namespace {

using testing::Shown;
using testing::SupervisorHarness;
using testing::test_config;
using Hold = engine::Hold;

const std::string kWork = "aaaaaaaaaaaaaaaa";
const std::string kUsb = "bbbbbbbbbbbbbbbb";
const std::string kRoot = "cccccccccccccccc";
const std::string kGone = "dddddddddddddddd";  // in no configuration

// The three local paths cover the naming cases: a plain folder gives "Work", a trailing separator
// still gives "usb", and the root has no component and is shown as "/".
AgentConfig notice_config() {
  return test_config(
      "https://files.example.com",
      {PairConfig{kWork, "/home/alice/Work", "/Work", Mode::TwoWay, FirstSync::Merge, false},
       PairConfig{kUsb, "/media/usb/", "/Usb", Mode::Backup, FirstSync::Merge, false},
       PairConfig{kRoot, "/", "/Root", Mode::TwoWay, FirstSync::Merge, false}});
}

// The third value is derived from `rel`, so two calls with the same arguments build equal views.
engine::ConflictView conflict(const std::string& pair, const std::string& rel) {
  return {pair, rel, "c-" + rel};
}

engine::PairView held(const std::string& pair, Hold hold) {
  engine::PairView v;
  v.id = pair;
  v.hold = hold;
  v.state = PairState::Attention;
  return v;
}

// The defaults let a case spell out just the part it is about; `state` is the same in every
// status, so it plays no part in what a case expects.
engine::Status status_of(std::vector<engine::ConflictView> conflicts,
                         std::vector<engine::PairView> pairs = {}, bool signed_out = false) {
  engine::Status s;
  s.state = EngineState::Attention;
  s.conflicts = std::move(conflicts);
  s.pairs = std::move(pairs);
  s.signed_out = signed_out;
  return s;
}

// Begins with a space because the tests put the count in front, as in "2" + kConflictsTail.
const std::string kConflictsTail =
    " files were changed here and on another device. They're paused until you pick versions "
    "in Zorv.";
const std::string kHoldTitle = "A folder needs your attention";

// `notifier` is declared before `h` so that it is built first and destroyed last: the harness's
// options hold a pointer to it.
struct Fixture {
  testing::RecordingNotifier notifier;
  SupervisorHarness h{testing::Engines::Fake, nullptr, "",
                      [this](SupervisorOptions& o) { o.notifier = &notifier; }};

  // Leaves an engine running and nothing announced yet, so the first status a test applies is
  // silent.
  Fixture() { h.sign_in(notice_config()); }
  // Reads the generation at the time of the call, so the status counts as the running engine's
  // even after a restart.
  void apply(engine::Status s) { apply_engine_status(h.supervisor(), h.generation(), s); }
  // Returns a copy made while the temporary guard holds the lock, so the caller can compare it
  // afterwards without locking.
  std::optional<engine::Status> stored() { return h.supervisor().lock_state()->status; }
};

TEST(NoticesTest, EachStatusRaisesTheNotificationsForWhatIsNew) {
  struct Case {
    std::string name;
    std::vector<engine::Status> statuses;
    // Needs one entry per status, an empty one where nothing is shown, because the loop below
    // indexes both lists with the same `i`.
    std::vector<std::vector<Shown>> shown;  // after each status, what it added
  };
  // Nearly all cases start with a status that just fills the memory, hence the leading empty entry
  // in `shown`. For the second case the memory holds a.txt, so the next status with three
  // conflicts reports 2, not 3.
  const std::vector<Case> cases = {
      {"the first status only fills the memory",
       {status_of({conflict(kWork, "a.txt"), conflict(kWork, "b.txt")},
                  {held(kUsb, Hold::local_missing())}, true)},
       {{}}},
      {"two new conflicts beside one announced",
       {status_of({conflict(kWork, "a.txt")}),
        status_of({conflict(kWork, "a.txt"), conflict(kWork, "b.txt"), conflict(kUsb, "c.txt")})},
       {{}, {{"Conflicts detected", "2" + kConflictsTail}}}},
      {"one new conflict names its item",
       {status_of({}), status_of({conflict(kWork, "Reports/2024/q3.xlsx")})},
       {{},
        {{"Conflict detected",
          "q3.xlsx was changed here and on another device. It's paused until you pick a "
          "version in Zorv."}}}},
      {"a conflict that goes and comes back is announced again",
       {status_of({conflict(kWork, "a.txt")}), status_of({}),
        status_of({conflict(kWork, "a.txt")})},
       {{},
        {},
        {{"Conflict detected",
          "a.txt was changed here and on another device. It's paused until you pick a "
          "version in Zorv."}}}},
      {"a deletes hold is announced again when its count changes",
       {status_of({}), status_of({}, {held(kWork, Hold::deletes(30))}),
        status_of({}, {held(kWork, Hold::deletes(45))}),
        status_of({}, {held(kWork, Hold::deletes(45))})},
       {{},
        {{kHoldTitle,
          "30 files were deleted from Work at once. Syncing that folder is paused until you "
          "choose what to do."}},
        {{kHoldTitle,
          "45 files were deleted from Work at once. Syncing that folder is paused until you "
          "choose what to do."}},
        {}}},
      {"holds name their folder, or a synced folder when it is not configured",
       {status_of({}),
        status_of({}, {held(kUsb, Hold::local_missing()), held(kWork, Hold::remote_missing()),
                       held(kRoot, Hold::local_missing()), held(kGone, Hold::local_missing())})},
       {{},
        {{kHoldTitle, "usb can't be found on this computer (an unplugged drive?)."},
         {kHoldTitle, "Work's folder was removed from the server."},
         {kHoldTitle, "/ can't be found on this computer (an unplugged drive?)."},
         {kHoldTitle, "a synced folder can't be found on this computer (an unplugged drive?)."}}}},
      {"a sign-out is announced once per change to signed out",
       {status_of({}), status_of({}, {}, true), status_of({}, {}, true), status_of({}),
        status_of({}, {}, true)},
       {{},
        {{"Signed out", "Zorv Sync was signed out. Open it to sign in again."}},
        {},
        {},
        {{"Signed out", "Zorv Sync was signed out. Open it to sign in again."}}}},
      {"conflicts first, then holds in pair order, then the sign-out",
       {status_of({}),
        status_of({conflict(kUsb, "x"), conflict(kWork, "y")},
                  {held(kWork, Hold::remote_missing()), held(kUsb, Hold::remote_missing())}, true)},
       {{},
        {{"Conflicts detected", "2" + kConflictsTail},
         {kHoldTitle, "Work's folder was removed from the server."},
         {kHoldTitle, "usb's folder was removed from the server."},
         {"Signed out", "Zorv Sync was signed out. Open it to sign in again."}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, so that no memory or recorded notification carries over from the
    // case before.
    Fixture f;
    std::vector<Shown> expected;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      // Taken before the apply, so the check below counts what this one status published and not
      // what signing in did.
      const size_t snapshots = f.h.shell().snapshots().size();
      f.apply(c.statuses[i]);
      // The notifier keeps everything it was shown, so the expectation grows along with it. For
      // the deletes case the sizes run 0, 1, 2, 2: the repeated count of 45 adds nothing.
      expected.insert(expected.end(), c.shown[i].begin(), c.shown[i].end());
      EXPECT_EQ(f.notifier.shown(), expected) << "after status " << i;
      // Every status is stored and published, announced or not.
      EXPECT_EQ(f.stored(), c.statuses[i]);
      EXPECT_EQ(f.h.shell().snapshots().size(), snapshots + 1);
    }
  }
}

// The memory belongs to the supervisor's state and not to one engine, so it has to outlive a stop
// and a start.
TEST(NoticesTest, AnEngineStartedAgainWithoutASignInAnnouncesNothingTwice) {
  Fixture f;
  const engine::Status s =
      status_of({conflict(kWork, "a.txt")}, {held(kWork, Hold::deletes(30))}, true);
  // Fills the memory with nothing, so that all of `s` is new when it follows.
  f.apply(status_of({}));
  f.apply(s);
  // One notice each for the conflict, the hold and the sign-out.
  ASSERT_EQ(f.notifier.shown().size(), 3u);
  f.h.run([&]() { return f.h.supervisor().stop_engine(); });
  ASSERT_TRUE(f.h.supervisor().start_engine());
  // Shows that a different engine is running, so the next apply carries generation 2 and is
  // accepted, not dropped.
  ASSERT_EQ(f.h.generation(), 2u);
  f.apply(s);
  // Silent because all the keys are already remembered. The stored status checked next proves that
  // the silence does not come from a dropped status.
  EXPECT_EQ(f.notifier.shown().size(), 3u);
  EXPECT_EQ(f.stored(), s);
  // A sign-in forgets what was announced: its first status is silent again.
  f.h.supervisor().lock_state()->announced.reset();
  // new.txt was never announced, so only the missing memory can explain that no fourth
  // notification appears.
  f.apply(status_of({conflict(kWork, "new.txt")}));
  EXPECT_EQ(f.notifier.shown().size(), 3u);
}

TEST(NoticesTest, AStatusOfAReplacedEngineIsDropped) {
  Fixture f;
  // Gives the supervisor an empty memory. Without it an accepted stale status would be silent too,
  // and the check for no notifications would prove nothing.
  f.apply(status_of({}));
  // Kept from before the stop, since the harness reports another generation once the engine is
  // started again.
  const uint64_t old = f.h.generation();
  f.h.run([&]() { return f.h.supervisor().stop_engine(); });
  // Counted after the stop, so that a snapshot published by stopping would not be mistaken for one
  // from a stale status.
  const size_t snapshots = f.h.shell().snapshots().size();
  // No engine runs: the stopped one's status is turned away.
  apply_engine_status(f.h.supervisor(), old, status_of({conflict(kWork, "a.txt")}));
  ASSERT_TRUE(f.h.supervisor().start_engine());
  // Another engine runs: the same.
  apply_engine_status(f.h.supervisor(), old, status_of({conflict(kWork, "b.txt")}));
  EXPECT_TRUE(f.notifier.shown().empty());
  // Also shows that the status applied at the top does not survive the stop and start, so a value
  // here could only come from a stale one.
  EXPECT_FALSE(f.stored().has_value());
  EXPECT_EQ(f.h.shell().snapshots().size(), snapshots);
  // Nor did it change the memory: the running engine's first conflict is still new.
  f.apply(status_of({conflict(kWork, "a.txt")}));
  // Had either stale status replaced the memory, the outcome would differ: with a.txt remembered
  // this conflict would be silent. One notice means the empty memory from the start is still in
  // use.
  ASSERT_EQ(f.notifier.shown().size(), 1u);
  EXPECT_EQ(f.notifier.shown()[0].title, "Conflict detected");
}

TEST(NoticesTest, ARefusedNotificationCostsAWarningAndTheStatusIsStillPublished) {
  Fixture f;
  f.apply(status_of({}));
  // Set after the silent first status, so the refusals hit just the notices of the next one.
  f.notifier.refuse("the notification server is gone");
  const engine::Status s = status_of({conflict(kWork, "a.txt")}, {}, true);
  f.apply(s);
  const std::vector<std::string> lines = f.h.log().lines();
  // Two warnings, one for the conflict and one for the sign-out: the first refusal does not keep
  // the second notice from being tried.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       " WARN notification failed: the notification server is gone"),
            2);
  // The last snapshot is the one published after both refusals, so it has to carry the new status
  // in full.
  const std::vector<nlohmann::json> snaps = f.h.shell().snapshots();
  ASSERT_FALSE(snaps.empty());
  EXPECT_EQ(snaps.back()["status"]["signedOut"], true);
  EXPECT_EQ(snaps.back()["status"]["conflicts"].size(), 1u);
  EXPECT_EQ(f.stored(), s);
}

}  // namespace
}  // namespace zorv::supervisor
