// What the tray shows, derived from the application's snapshot: the status line, the
// folder entries, the update item, the enabled flags and the icon's look. Pure: no
// desktop library, no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/icon_state.h"
#include "supervisor/snapshot.h"

namespace zorv::shell {

// One entry of the folder submenu: its item id is "folder:" followed by `id`, its label
// the local folder.
struct TrayFolder {
  std::string id;
  std::filesystem::path folder;
};

// The tray's whole wanted state.
struct TrayStatus {
  std::string status_text;  // the "status" item; the tooltip is "Zorv Sync: " followed by it
  std::vector<TrayFolder> folders;  // one per configured pair, in the snapshot's order
  std::string update_label;
  bool update_enabled = false;
  std::optional<std::string> web_url;  // the server address, exactly when signed in
  bool signed_in = false;
  bool paused = false;  // the global pause of all pairs
  IconState icon = IconState::SignedOut;
};

// n in decimal with a comma before every group of three digits from the right:
// 1234567 gives "1,234,567".
std::string group_thousands(std::uint64_t n);

TrayStatus build_tray_status(const supervisor::AppSnapshot& snapshot);

// Equal ids (bytes) and equal local paths (component by component), position by position.
bool same_folders(const std::vector<TrayFolder>& a, const std::vector<TrayFolder>& b);

}  // namespace zorv::shell
