// The tray icon "main" and its menu as a StatusNotifierItem with a dbusmenu menu
// (libayatana-appindicator). Every change is queued for the main thread, in the order of
// the calls, and returns at once; the menu's events come back on the main thread.
//
// Gaps of the appindicator item: it has no tooltip, so the item's title carries the
// tooltip's text; and a left click on the icon does not reach the program (hosts open the
// menu), so "Open Zorv Sync" is the way to the window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "model/error.h"
#include "shell/main_thread.h"
#include "shell/tray_model.h"

namespace zorv::shell {

class IndicatorTray final : public TrayMenu {
 public:
  // Gets the chosen item's id ("open-app", "folder:{id}", ...), on the main thread.
  using OnItem = std::function<void(const std::string& id)>;

  // Builds the menu with its 12 entries and the item, on the main thread; the icon shows
  // `first_icon` (a picture file).
  static Result<std::unique_ptr<IndicatorTray>> create(MainThread& main, OnItem on_item,
                                                       const std::filesystem::path& first_icon);
  ~IndicatorTray() override;
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  Result<void> set_label(TrayItem item, std::string_view label) override;
  Result<void> set_enabled(TrayItem item, bool enabled) override;
  Result<void> set_tooltip(std::string_view tooltip) override;
  Result<void> clear_folders() override;
  Result<void> append_folder(std::string_view item_id, std::string_view label) override;

  // Points the icon at a picture file. Any thread.
  Result<void> set_icon_file(const std::filesystem::path& file);

  struct Impl;

 private:
  IndicatorTray(MainThread& main, std::unique_ptr<Impl> impl);
  MainThread& main_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::shell
