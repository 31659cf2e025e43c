// The tray's menu as a com.canonical.dbusmenu object on the session bus (libdbusmenu-glib),
// which a tray host reads through the item's Menu property and shows on a right click.
// Main thread only: every call, and the chosen items' ids, come on it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/tray/tray_model.h"

namespace zorv::shell {

// Where the menu sits on the bus, beside the item.
inline constexpr const char* kTrayMenuPath = "/MenuBar";

class TrayDbusMenu {
 public:
  // Gets the chosen item's id ("open-app", "folder:{id}", ...).
  using OnItem = std::function<void(const std::string& id)>;

  // Builds the 12 entries with their labels and enabled flags at start and exports them at
  // kTrayMenuPath on the session bus (once the bus is reached; without one the menu is
  // never shown).
  explicit TrayDbusMenu(OnItem on_item);
  ~TrayDbusMenu();
  TrayDbusMenu(const TrayDbusMenu&) = delete;
  TrayDbusMenu& operator=(const TrayDbusMenu&) = delete;

  // Labels are the texts as shown; "_" is escaped here.
  void set_label(TrayItem item, std::string_view label);
  void set_enabled(TrayItem item, bool enabled);
  void clear_folders();
  void append_folder(std::string_view item_id, std::string_view label);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::shell
