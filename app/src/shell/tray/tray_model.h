// The tray's record of what it shows (`TrayState`) and the step that brings it up to a
// wanted `TrayStatus`, changing only what differs. The menu itself sits behind
// `TrayMenu`: the StatusNotifierItem tray in the program, a recording one in tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/error.h"
#include "shell/tray/icon_state.h"
#include "shell/tray/tray_status.h"

namespace zorv::shell {

// The menu entries that change after the menu is built.
enum class TrayItem { Status, OpenWeb, Folders, Pause, Sync, Update };

// The id of a folder item: "folder:" followed by the pair's id.
inline constexpr std::string_view kFolderItemPrefix = "folder:";

// The tray's menu and icon calls. Callable from any thread; each returns at once (the
// program's tray queues the change for the main thread in the order of the calls).
// Labels are the texts as shown: the tray escapes what its host would read as markup.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual Result<void> set_label(TrayItem item, std::string_view label) = 0;
  virtual Result<void> set_enabled(TrayItem item, bool enabled) = 0;
  virtual Result<void> set_tooltip(std::string_view tooltip) = 0;
  // The folder submenu: empty it, then append its items one by one.
  virtual Result<void> clear_folders() = 0;
  virtual Result<void> append_folder(std::string_view item_id, std::string_view label) = 0;
};

// What the tray shows, each value behind its own mutex. Created once with the tray and
// never replaced. A change of an item is handed to the menu while its mutex is held, so
// that the comparison and the change of one item never interleave and changes reach the
// menu in the order of the comparisons.
class TrayState {
 public:
  explicit TrayState(TrayMenu& menu) : menu_(menu) {}
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;

  // Brings the tray up to `status`. Menu errors are dropped; the stored value is still
  // updated, and the next change tries again.
  void apply(const TrayStatus& status);

  // The look the icon animator must show; SignedOut until the first apply.
  IconState icon_state() const;

 private:
  void apply_folders(const std::vector<TrayFolder>& folders);

  TrayMenu& menu_;
  std::mutex status_mu_;
  std::string shown_status_;
  std::mutex update_mu_;
  std::pair<std::string, bool> shown_update_{"", false};
  std::mutex folders_mu_;
  std::vector<TrayFolder> shown_folders_;
  mutable std::mutex icon_mu_;
  IconState icon_ = IconState::SignedOut;
};

// Equal ids (bytes) and equal local paths (component by component), position by position.
bool same_folders(const std::vector<TrayFolder>& a, const std::vector<TrayFolder>& b);

// Applies `status` to the tray; nothing while there is no tray (null). Any thread.
void apply_tray_status(TrayState* tray, const TrayStatus& status);

// A label as menu hosts read it: "_" marks a mnemonic there, so each one is doubled.
std::string escape_menu_label(std::string_view label);

}  // namespace zorv::shell
