// The tray's status from snapshots, and how a status reaches the menu: case tables, no
// display.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/tray_model.h"
#include "shell/tray_status.h"

namespace zorv::shell {
namespace {

namespace us = supervisor::update_state;
using supervisor::AppSnapshot;

// The largest 64-bit value has 20 digits, so its first group is 18 and six full groups follow; 999
// and 1000 sit on either side of the first comma.
TEST(GroupThousands, PutsACommaBeforeEachGroupOfThree) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1200, "1,200"},
      {1234567, "1,234,567"},
      {18446744073709551615u, "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(group_thousands(n), text) << n;
}

// The base that the tests vary: an account and a server address, with the rest left at its
// defaults, so there is no engine status yet.
AppSnapshot signed_in() {
  AppSnapshot s;
  s.signed_in = true;
  s.server_url = "https://zorv.example";
  return s;
}
// signed_out is the engine's report that the sign-in was lost. It is separate from
// AppSnapshot::signed_in, so a case can set one against the other.
engine::Status status(EngineState state, std::string detail, bool signed_out = false) {
  engine::Status st;
  st.state = state;
  st.detail = std::move(detail);
  st.signed_out = signed_out;
  return st;
}
// done and total give the counts in the text, while up and down only choose its wording.
engine::Progress progress(Phase phase, uint64_t done, uint64_t total, uint64_t up, uint64_t down) {
  engine::Progress p;
  p.phase = phase;
  p.done = done;
  p.total = total;
  p.uploads = up;
  p.downloads = down;
  return p;
}

// Without an account a held status is ignored. Otherwise the engine's state picks the icon and its
// detail is the text, and only while syncing does progress replace that detail. Offline and Error
// share one icon, and a lost sign-in turns either into SignedOut while the text stays the
// engine's.
TEST(BuildTrayStatus, StatusLineAndIconFollowTheAccountTheEngineAndTheProgress) {
  struct Case {
    const char* name;
    // Changes the signed-in snapshot that each case starts from, or replaces it outright.
    std::function<void(AppSnapshot&)> set;
    const char* text;
    IconState icon;
  };
  const Case cases[] = {
      {"signed out", [](AppSnapshot& s) { s = AppSnapshot{}; }, "Not signed in",
       IconState::SignedOut},
      {"signed out while a status is held",
       [](AppSnapshot& s) {
         s.signed_in = false;
         s.status = status(EngineState::Syncing, "Syncing");
       },
       "Not signed in", IconState::SignedOut},
      {"no engine status yet", [](AppSnapshot&) {}, "Starting…", IconState::Idle},
      {"starting", [](AppSnapshot& s) { s.status = status(EngineState::Starting, "Starting up"); },
       "Starting up", IconState::Idle},
      {"idle", [](AppSnapshot& s) { s.status = status(EngineState::Idle, "Up to date"); },
       "Up to date", IconState::Idle},
      {"syncing without progress",
       [](AppSnapshot& s) { s.status = status(EngineState::Syncing, "Looking at changes"); },
       "Looking at changes", IconState::Syncing},
      {"checking, done above total",
       [](AppSnapshot& s) {
         s.status = status(EngineState::Syncing, "x");
         // The done count is capped at the total: 1500 of 1200 reads as 1,200 of 1,200.
         s.progress = progress(Phase::Checking, 1500, 1200, 0, 0);
       },
       "Checking files: 1,200 of 1,200", IconState::Syncing},
      {"creating folders",
       [](AppSnapshot& s) {
         s.status = status(EngineState::Syncing, "x");
         s.progress = progress(Phase::Folders, 3, 12, 0, 0);
       },
       "Creating folders: 3 of 12", IconState::Syncing},
      {"all uploads",
       [](AppSnapshot& s) {
         s.status = status(EngineState::Syncing, "x");
         s.progress = progress(Phase::Syncing, 2, 5, 5, 0);
       },
       "Uploading 2 of 5 files", IconState::Syncing},
      {"nothing to move counts as uploading",
       [](AppSnapshot& s) {
         s.status = status(EngineState::Syncing, "x");
         // Both directions are zero here, so having no downloads must take precedence over having
         // no uploads; the other way round the text would say Downloading.
         s.progress = progress(Phase::Syncing, 0, 0, 0, 0);
       },
       "Uploading 0 of 0 files", IconState::Syncing},
      {"all downloads",
       [](AppSnapshot& s) {
         s.status = status(EngineState::Syncing, "x");
         s.progress = progress(Phase::Syncing, 1000, 4000, 0, 4000);
       },
       "Downloading 1,000 of 4,000 files", IconState::Syncing},
      {"mixed",
       [](AppSnapshot& s) {
         s.status = status(EngineState::Syncing, "x");
         // With uploads and downloads both above zero the text speaks of changes, and the total of
         // 7 is shown as given, not as the sum 3 + 3.
         s.progress = progress(Phase::Syncing, 1, 7, 3, 3);
       },
       "Syncing 1 of 7 changes", IconState::Syncing},
      {"progress while idle is ignored",
       [](AppSnapshot& s) {
         s.status = status(EngineState::Idle, "Up to date");
         s.progress = progress(Phase::Syncing, 1, 7, 3, 3);
       },
       "Up to date", IconState::Idle},
      {"paused", [](AppSnapshot& s) { s.status = status(EngineState::Paused, "Paused"); }, "Paused",
       IconState::Paused},
      {"attention", [](AppSnapshot& s) { s.status = status(EngineState::Attention, "1 conflict"); },
       "1 conflict", IconState::Attention},
      {"offline", [](AppSnapshot& s) { s.status = status(EngineState::Offline, "Offline"); },
       "Offline", IconState::Offline},
      {"error", [](AppSnapshot& s) { s.status = status(EngineState::Error, "disk full"); },
       "disk full", IconState::Offline},
      {"offline with the sign-in lost",
       [](AppSnapshot& s) { s.status = status(EngineState::Offline, "Sign in again", true); },
       "Sign in again", IconState::SignedOut},
      {"error with the sign-in lost",
       [](AppSnapshot& s) { s.status = status(EngineState::Error, "denied", true); }, "denied",
       IconState::SignedOut},
  };
  for (const Case& c : cases) {
    AppSnapshot s = signed_in();
    c.set(s);
    TrayStatus t = build_tray_status(s);
    EXPECT_EQ(t.status_text, c.text) << c.name;
    EXPECT_EQ(t.icon, c.icon) << c.name;
    EXPECT_EQ(t.signed_in, s.signed_in) << c.name;
    // The address follows the account alone: it stays even when the engine reports the sign-in
    // lost.
    EXPECT_EQ(t.web_url.has_value(), s.signed_in) << c.name;
  }
}

// Looking for an update needs an account, also after a failed check, but an available version
// keeps the entry enabled even when signed out.
TEST(BuildTrayStatus, UpdateItemFollowsTheUpdateState) {
  struct Case {
    supervisor::UpdateState update;
    bool signed_in;
    const char* label;
    bool enabled;
  };
  // A percentage needs a known total above zero, so a missing total and 0 both drop it. It is not
  // capped: 7 of 5 gives 140%. The row with the largest value for both counts guards against
  // overflow: multiplied by 100 in 64 bits it wraps round to 2^64 − 100, and dividing that by the
  // total would give 0% instead of 100%.
  const Case cases[] = {
      {us::Idle{}, true, "Check for updates", true},
      {us::Idle{}, false, "Check for updates", false},
      {us::UpToDate{1}, true, "Check for updates", true},
      {us::Failed{"x"}, true, "Check for updates", true},
      {us::Failed{"x"}, false, "Check for updates", false},
      {us::Checking{}, true, "Checking for updates…", false},
      {us::Available{"1.2.0", "notes"}, true, "Update to 1.2.0", true},
      {us::Available{"1.2.0", "notes"}, false, "Update to 1.2.0", true},
      {us::Downloading{"1.2.0", 1, 3}, true, "Downloading update… 33%", false},
      {us::Downloading{"1.2.0", 7, 5}, true, "Downloading update… 140%", false},
      {us::Downloading{"1.2.0", UINT64_MAX, UINT64_MAX}, true, "Downloading update… 100%", false},
      {us::Downloading{"1.2.0", 5, std::nullopt}, true, "Downloading update…", false},
      {us::Downloading{"1.2.0", 5, 0}, true, "Downloading update…", false},
      {us::Installing{"1.2.0"}, true, "Installing update…", false},
  };
  for (const Case& c : cases) {
    AppSnapshot s = c.signed_in ? signed_in() : AppSnapshot{};
    s.update = c.update;
    TrayStatus t = build_tray_status(s);
    EXPECT_EQ(t.update_label, c.label);
    EXPECT_EQ(t.update_enabled, c.enabled) << c.label;
  }
}

TEST(BuildTrayStatus, CopiesFoldersPauseAndServer) {
  AppSnapshot s = signed_in();
  s.paused = true;
  PairConfig a, b;
  a.id = "00000000000000aa";
  a.local_path = "/home/u/Work";
  b.id = "00000000000000bb";
  b.local_path = "/home/u/Photos";
  s.pairs = {a, b};
  TrayStatus t = build_tray_status(s);
  ASSERT_EQ(t.folders.size(), 2u);
  EXPECT_EQ(t.folders[0].id, "00000000000000aa");
  EXPECT_EQ(t.folders[1].folder, "/home/u/Photos");
  EXPECT_TRUE(t.paused);
  EXPECT_EQ(t.web_url, "https://zorv.example");
}

// Every menu call, as one line each.
class RecordingMenu final : public TrayMenu {
 public:
  std::vector<std::string> calls;
  // Makes each call return an error. The call is recorded first, so a test also sees the attempts
  // that failed.
  bool failing = false;

  Result<void> set_label(TrayItem item, std::string_view label) override {
    return record("label " + name(item) + " " + std::string(label));
  }
  Result<void> set_enabled(TrayItem item, bool enabled) override {
    return record("enabled " + name(item) + (enabled ? " yes" : " no"));
  }
  Result<void> set_tooltip(std::string_view tooltip) override {
    return record("tooltip " + std::string(tooltip));
  }
  Result<void> clear_folders() override { return record("clear"); }
  Result<void> append_folder(std::string_view id, std::string_view label) override {
    return record("append " + std::string(id) + " " + std::string(label));
  }

 private:
  // Indexed by the enum's value, so the order must match TrayItem's declaration, and a new item
  // needs a name here.
  static std::string name(TrayItem item) {
    const char* names[] = {"status", "open-web", "folders", "pause", "sync", "update"};
    return names[static_cast<int>(item)];
  }
  Result<void> record(std::string call) {
    calls.push_back(std::move(call));
    if (failing) return fail("the tray is gone");
    return {};
  }
};

TrayStatus sample_status() {
  AppSnapshot s = signed_in();
  PairConfig a;
  a.id = "00000000000000aa";
  a.local_path = "/home/u/Work";
  s.pairs = {a};
  s.status = status(EngineState::Idle, "Up to date");
  return build_tray_status(s);
}

// The calls that apply() makes whether or not anything changed, in their order, for a signed-in
// and unpaused status. A folder change adds its calls after these, so a test can append them to a
// copy.
const std::vector<std::string> kAlwaysSet = {"enabled open-web yes", "enabled pause yes",
                                             "enabled sync yes", "label pause Pause syncing"};

// The first apply has nothing to compare with, so it makes all 11 calls. The submenu's own entry
// is enabled last, once it holds its folders.
TEST(ApplyTrayStatus, FirstApplySetsEverythingAndASecondOnlyTheFlagsAndPauseLabel) {
  RecordingMenu menu;
  TrayState tray(menu);
  EXPECT_EQ(tray.icon_state(), IconState::SignedOut);
  const TrayStatus status = sample_status();
  tray.apply(status);
  EXPECT_EQ(menu.calls,
            (std::vector<std::string>{
                "label status Up to date", "tooltip Zorv Sync: Up to date", "enabled open-web yes",
                "enabled pause yes", "enabled sync yes", "label update Check for updates",
                "enabled update yes", "label pause Pause syncing", "clear",
                "append folder:00000000000000aa /home/u/Work", "enabled folders yes"}));
  EXPECT_EQ(tray.icon_state(), IconState::Idle);

  menu.calls.clear();
  TrayStatus syncing = status;
  syncing.icon = IconState::Syncing;  // the icon state is stored without comparing
  // A new icon state makes no menu call; it is read back through icon_state().
  tray.apply(syncing);
  EXPECT_EQ(menu.calls, kAlwaysSet);
  EXPECT_EQ(tray.icon_state(), IconState::Syncing);
}

TEST(ApplyTrayStatus, ChangedLocalPathRebuildsTheSubmenuAndTheLastPairEmptiesIt) {
  RecordingMenu menu;
  TrayState tray(menu);
  TrayStatus status = sample_status();
  tray.apply(status);

  menu.calls.clear();
  // The id stays the same and only the path changes, so comparing ids alone would leave the old
  // label in the menu.
  status.folders[0].folder = "/home/u/Work2";
  tray.apply(status);
  std::vector<std::string> want = kAlwaysSet;
  want.insert(want.end(),
              {"clear", "append folder:00000000000000aa /home/u/Work2", "enabled folders yes"});
  EXPECT_EQ(menu.calls, want);

  // The same path with a doubled separator is the same folder.
  menu.calls.clear();
  status.folders[0].folder = "/home/u//Work2";
  tray.apply(status);
  EXPECT_EQ(menu.calls, kAlwaysSet);

  menu.calls.clear();
  // With no pairs left the submenu is cleared and its entry disabled, with no append between.
  status.folders.clear();
  tray.apply(status);
  want = kAlwaysSet;
  want.insert(want.end(), {"clear", "enabled folders no"});
  EXPECT_EQ(menu.calls, want);
}

// All calls fail from the first apply on, yet the second makes just the four unconditional ones: a
// value counts as stored once it was sent, whether or not the menu took it.
TEST(ApplyTrayStatus, PausedAndSignedOutSetTheFlagsAndMenuErrorsStillStoreTheValues) {
  RecordingMenu menu;
  TrayState tray(menu);
  TrayStatus status = sample_status();
  status.paused = true;
  menu.failing = true;
  tray.apply(status);
  EXPECT_NE(std::find(menu.calls.begin(), menu.calls.end(), "enabled sync no"), menu.calls.end());
  // Index 7 holds because a failing call does not cut the round short: the seven calls before it
  // were still made.
  EXPECT_EQ(menu.calls[7], "label pause Resume syncing");

  // The failed calls are not repeated for values already stored.
  menu.calls.clear();
  tray.apply(status);
  EXPECT_EQ(menu.calls,
            (std::vector<std::string>{"enabled open-web yes", "enabled pause yes",
                                      "enabled sync no", "label pause Resume syncing"}));

  menu.failing = false;
  menu.calls.clear();
  tray.apply(build_tray_status(AppSnapshot{}));
  EXPECT_EQ(menu.calls[0], "label status Not signed in");
  EXPECT_EQ(menu.calls[2], "enabled open-web no");
  EXPECT_EQ(menu.calls[3], "enabled pause no");
  EXPECT_EQ(menu.calls[4], "enabled sync no");
  // Index 6 leaves room for one call after the sync flag. In the order of a first apply that is
  // the update label, so label and flag go out together even when only the flag changed.
  EXPECT_EQ(menu.calls[6], "enabled update no");  // the label stays "Check for updates"
  EXPECT_EQ(tray.icon_state(), IconState::SignedOut);
}

// A null tray turns the call into a no-op; the second half shows that the same status does reach a
// tray that exists.
TEST(ApplyTrayStatus, WithoutATrayNothingHappens) {
  apply_tray_status(nullptr, sample_status());  // must not crash
  RecordingMenu menu;
  TrayState tray(menu);
  apply_tray_status(&tray, sample_status());
  EXPECT_FALSE(menu.calls.empty());
}

// GTK reads a single underscore in a menu label as the mark of a shortcut letter, so each one is
// doubled on its own: one becomes two, and two become four.
TEST(EscapeMenuLabel, DoublesEveryUnderscore) {
  EXPECT_EQ(escape_menu_label("/home/u/my_work__x"), "/home/u/my__work____x");
  EXPECT_EQ(escape_menu_label("Sync now"), "Sync now");
  EXPECT_EQ(escape_menu_label(""), "");
}

}  // namespace
}  // namespace zorv::shell
