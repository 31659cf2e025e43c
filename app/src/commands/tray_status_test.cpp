// The tray's status from snapshots: case tables, no display.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/tray_status.h"

namespace zorv::commands {
namespace {

namespace us = supervisor::update_state;
using shell::IconState;
using shell::TrayStatus;
using supervisor::AppSnapshot;

TEST(GroupThousands, PutsACommaBeforeEachGroupOfThree) {
  // The cases cover both sides of the first comma, 999 and 1000, leading groups of one, two and
  // three digits, and the largest 64-bit value, whose 20 digits take six commas.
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

// The starting point for the cases: signed in with a server, but with no engine status and no
// progress. Left unchanged, it is the "Starting…" case.
AppSnapshot signed_in() {
  AppSnapshot s;
  s.signed_in = true;
  s.server_url = "https://zorv.example";
  return s;
}
engine::Status status(EngineState state, std::string detail, bool signed_out = false) {
  engine::Status st;
  st.state = state;
  st.detail = std::move(detail);
  st.signed_out = signed_out;
  return st;
}
// `up` and `down` are set apart from `total` because the wording in the syncing phase comes from
// comparing each of them with it.
engine::Progress progress(Phase phase, uint64_t done, uint64_t total, uint64_t up, uint64_t down) {
  engine::Progress p;
  p.phase = phase;
  p.done = done;
  p.total = total;
  p.uploads = up;
  p.downloads = down;
  return p;
}

TEST(BuildTrayStatus, StatusLineAndIconFollowTheAccountTheEngineAndTheProgress) {
  // `set` edits a fresh signed-in snapshot, so a case states only what differs from it and can't
  // affect the next one.
  struct Case {
    const char* name;
    std::function<void(AppSnapshot&)> set;
    const char* text;
    IconState icon;
  };
  const Case cases[] = {
      {"signed out", [](AppSnapshot& s) { s = AppSnapshot{}; }, "Not signed in",
       IconState::SignedOut},
      {"signed out while a status is held",
       [](AppSnapshot& s) {
         // Only the flag is cleared: the server address stays in the snapshot, so this case also
         // shows that the web link depends on the sign-in and not on an address being present.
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
         // The detail "x" is a marker: if it turned up as the status line, the progress would have
         // been ignored.
         s.status = status(EngineState::Syncing, "x");
         // `done` is above `total` on purpose. The smaller of the two is printed, so both numbers
         // read 1,200.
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
         // All 5 changes are uploads, so the total equals the upload count and the line speaks of
         // uploading.
         s.progress = progress(Phase::Syncing, 2, 5, 5, 0);
       },
       "Uploading 2 of 5 files", IconState::Syncing},
      {"nothing to move counts as uploading",
       [](AppSnapshot& s) {
         s.status = status(EngineState::Syncing, "x");
         // Here the total equals both the uploads and the downloads, all being 0, so the order of
         // the two tests decides the wording.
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
         // Neither 3 uploads nor 3 downloads equals the total of 7, which leaves the neutral
         // "changes". The two counts needn't add up to the total.
         s.progress = progress(Phase::Syncing, 1, 7, 3, 3);
       },
       "Syncing 1 of 7 changes", IconState::Syncing},
      {"progress while idle is ignored",
       [](AppSnapshot& s) {
         s.status = status(EngineState::Idle, "Up to date");
         // The same progress as in the mixed case, yet the engine is idle, so its detail stays on
         // the line.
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
    // Checked for every case: the web link is there exactly when the snapshot is signed in.
    EXPECT_EQ(t.web_url.has_value(), s.signed_in) << c.name;
  }
}

TEST(BuildTrayStatus, UpdateItemFollowsTheUpdateState) {
  struct Case {
    supervisor::UpdateState update;
    bool signed_in;
    const char* label;
    bool enabled;
  };
  // The sign-in matters for "Check for updates" but not for an available update, which stays
  // enabled when signed out. Percentages are cut, not rounded, and not capped: 1 of 3 gives 33 and
  // 7 of 5 gives 140. The largest 64-bit value out of itself gives 100 only if the multiplication
  // by 100 doesn't wrap. A missing total and a total of 0 both leave the percentage off.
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
    // The signed-out cases start from an empty snapshot, so the update item is built without a
    // server, a status or folders.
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
  // An assertion that stops the test, since the lines below index both entries.
  ASSERT_EQ(t.folders.size(), 2u);
  // The id is read from the first entry and the folder from the second, so a swapped order would
  // fail as well.
  EXPECT_EQ(t.folders[0].id, "00000000000000aa");
  EXPECT_EQ(t.folders[1].folder, "/home/u/Photos");
  EXPECT_TRUE(t.paused);
  // `web_url` is optional, and an empty one compares unequal to the text, so this also proves that
  // it is set.
  EXPECT_EQ(t.web_url, "https://zorv.example");
}

}  // namespace
}  // namespace zorv::commands
