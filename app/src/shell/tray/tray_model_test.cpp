// How a status reaches the tray's menu, changing only what differs: a recording menu, no
// display.
#include "shell/tray/tray_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zorv::shell {
namespace {

// Every menu call, as one line each.
class RecordingMenu final : public TrayMenu {
 public:
  std::vector<std::string> calls;
  // Makes each call return an error after it has been recorded, so a test can still see what was
  // attempted.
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
  static std::string name(TrayItem item) {
    // Indexed by the enum's value, so the order must match the declaration of `TrayItem`; an entry
    // added there in the middle would shift the names after it.
    const char* names[] = {"status", "open-web", "folders", "pause", "sync", "update"};
    return names[static_cast<int>(item)];
  }
  Result<void> record(std::string call) {
    calls.push_back(std::move(call));
    if (failing) return fail("the tray is gone");
    return {};
  }
};

// Signed in, one pair, up to date.
TrayStatus sample_status() {
  TrayStatus s;
  s.status_text = "Up to date";
  s.folders = {{"00000000000000aa", "/home/u/Work"}};
  s.update_label = "Check for updates";
  s.update_enabled = true;
  s.web_url = "https://zorv.example";
  s.signed_in = true;
  s.icon = IconState::Idle;
  return s;
}

// Signed out: nothing to open, pause or sync, and no update to check.
TrayStatus signed_out_status() {
  TrayStatus s;
  s.status_text = "Not signed in";
  s.update_label = "Check for updates";
  s.icon = IconState::SignedOut;
  return s;
}

// What `apply` sends even when nothing changed, in call order. It fits only a status that is
// signed in, not paused and has a web address, as `sample_status` gives; tests append the folder
// calls to it because `apply` handles folders last.
const std::vector<std::string> kAlwaysSet = {"enabled open-web yes", "enabled pause yes",
                                             "enabled sync yes", "label pause Pause syncing"};

TEST(ApplyTrayStatus, FirstApplySetsEverythingAndASecondOnlyTheFlagsAndPauseLabel) {
  RecordingMenu menu;
  TrayState tray(menu);
  EXPECT_EQ(tray.icon_state(), IconState::SignedOut);
  const TrayStatus status = sample_status();
  tray.apply(status);
  // The whole list is compared, so the order counts too: the submenu is cleared before its item is
  // appended, and its enabled flag follows.
  EXPECT_EQ(menu.calls,
            (std::vector<std::string>{
                "label status Up to date", "tooltip Zorv Sync: Up to date", "enabled open-web yes",
                "enabled pause yes", "enabled sync yes", "label update Check for updates",
                "enabled update yes", "label pause Pause syncing", "clear",
                "append folder:00000000000000aa /home/u/Work", "enabled folders yes"}));
  EXPECT_EQ(tray.icon_state(), IconState::Idle);

  // Dropping the recorded calls leaves the tray's stored values alone, so what follows shows only
  // the second apply.
  menu.calls.clear();
  TrayStatus syncing = status;
  syncing.icon = IconState::Syncing;  // the icon state is stored without comparing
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
  // The id stays the same, so only the path comparison can cause this rebuild.
  status.folders[0].folder = "/home/u/Work2";
  tray.apply(status);
  std::vector<std::string> want = kAlwaysSet;
  want.insert(want.end(),
              {"clear", "append folder:00000000000000aa /home/u/Work2", "enabled folders yes"});
  EXPECT_EQ(menu.calls, want);

  // The same path with a doubled separator is the same folder.
  menu.calls.clear();
  // The two spellings differ as text but have equal path components, so `same_folders` finds no
  // change and the submenu is not rebuilt.
  status.folders[0].folder = "/home/u//Work2";
  tray.apply(status);
  EXPECT_EQ(menu.calls, kAlwaysSet);

  menu.calls.clear();
  status.folders.clear();
  tray.apply(status);
  want = kAlwaysSet;
  // With no folders left, clearing is followed directly by disabling the entry, without an append
  // in between.
  want.insert(want.end(), {"clear", "enabled folders no"});
  EXPECT_EQ(menu.calls, want);
}

TEST(ApplyTrayStatus, PausedAndSignedOutSetTheFlagsAndMenuErrorsStillStoreTheValues) {
  RecordingMenu menu;
  TrayState tray(menu);
  TrayStatus status = sample_status();
  status.paused = true;
  // The menu fails from the very first call, so no value below was ever accepted by it, yet
  // `apply` goes through all its steps.
  menu.failing = true;
  tray.apply(status);
  EXPECT_NE(std::find(menu.calls.begin(), menu.calls.end(), "enabled sync no"), menu.calls.end());
  // A first apply sends the status label and tooltip (0, 1), three flags (2 to 4) and the update
  // label and flag (5, 6), which puts the pause label at index 7.
  EXPECT_EQ(menu.calls[7], "label pause Resume syncing");

  // The failed calls are not repeated for values already stored.
  menu.calls.clear();
  tray.apply(status);
  EXPECT_EQ(menu.calls,
            (std::vector<std::string>{"enabled open-web yes", "enabled pause yes",
                                      "enabled sync no", "label pause Resume syncing"}));

  menu.failing = false;
  menu.calls.clear();
  tray.apply(signed_out_status());
  // The status text differs from the stored one, so its label and tooltip take indexes 0 and 1 and
  // the three flags follow at 2 to 4. The update flag went from true to false, which sends the
  // unchanged label again at 5 and the flag at 6.
  EXPECT_EQ(menu.calls[0], "label status Not signed in");
  EXPECT_EQ(menu.calls[2], "enabled open-web no");
  EXPECT_EQ(menu.calls[3], "enabled pause no");
  EXPECT_EQ(menu.calls[4], "enabled sync no");
  EXPECT_EQ(menu.calls[6], "enabled update no");  // the label stays "Check for updates"
  EXPECT_EQ(tray.icon_state(), IconState::SignedOut);
}

TEST(ApplyTrayStatus, WithoutATrayNothingHappens) {
  // The null check sits in the free function, so callers need not know whether a tray was built.
  apply_tray_status(nullptr, sample_status());  // must not crash
  RecordingMenu menu;
  TrayState tray(menu);
  apply_tray_status(&tray, sample_status());
  EXPECT_FALSE(menu.calls.empty());
}

TEST(EscapeMenuLabel, DoublesEveryUnderscore) {
  // Each underscore is doubled on its own: the single one becomes two and the run of two becomes
  // four.
  EXPECT_EQ(escape_menu_label("/home/u/my_work__x"), "/home/u/my__work____x");
  EXPECT_EQ(escape_menu_label("Sync now"), "Sync now");
  EXPECT_EQ(escape_menu_label(""), "");
}

}  // namespace
}  // namespace zorv::shell
