// What the tray shows: the status line, the folder entries, the update item, the enabled
// flags and the icon's look. The program derives it from its state; the tray only shows
// it (tray_model.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/tray/icon_state.h"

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

}  // namespace zorv::shell
