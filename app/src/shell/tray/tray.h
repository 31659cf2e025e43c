// The program's tray: the StatusNotifierItem "main" with its dbusmenu menu on the session
// bus, the record of what it shows, and the icon animator's thread handing its pictures
// over in memory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/error.h"
#include "shell/main_thread.h"
#include "shell/tray/tray_dbusmenu.h"
#include "shell/tray/tray_icon_animator.h"
#include "shell/tray/tray_model.h"
#include "shell/tray/tray_sni.h"

namespace zorv::shell {

// The tray's menu and tooltip calls from any thread: each change is queued for the main
// thread, in the order of the calls, and returns at once.
class SniTray final : public TrayMenu {
 public:
  struct Handlers {
    // The chosen menu item's id ("open-app", "folder:{id}", ...), on the main thread.
    TrayDbusMenu::OnItem on_item;
    // A left click on the icon, on the main thread.
    std::function<void()> on_activate;
  };

  // Builds the menu and the item on the main thread; the icon shows `first_icon`.
  SniTray(MainThread& main, Handlers handlers, const IconImage& first_icon);
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  Result<void> set_label(TrayItem item, std::string_view label) override;
  Result<void> set_enabled(TrayItem item, bool enabled) override;
  Result<void> set_tooltip(std::string_view tooltip) override;
  Result<void> clear_folders() override;
  Result<void> append_folder(std::string_view item_id, std::string_view label) override;

  // Where the animator's pictures go: each one is turned into the item's pixels on the
  // calling thread and handed to the item on the main thread. Lives as long as the tray.
  std::shared_ptr<IconSink> icon_sink() { return sink_; }

  // Main thread: see StatusNotifierItem::missing_host.
  const std::optional<std::string>& missing_host() const { return item_->missing_host(); }

 private:
  MainThread& main_;
  std::unique_ptr<TrayDbusMenu> menu_;
  std::unique_ptr<StatusNotifierItem> item_;
  std::shared_ptr<IconSink> sink_;
};

struct Tray {
  std::unique_ptr<SniTray> menu;
  std::unique_ptr<TrayState> state;
};

// Builds the tray on the main thread: the menu, the item with the static SignedOut
// picture and the tooltip "Zorv Sync", the TrayState, and the thread "tray-icon"
// (detached: it runs until the process ends, so the tray must live as long). Any failure
// is returned and the tray is not built. A bus without a tray host is no failure: the
// item waits for one (see SniTray::missing_host).
Result<std::unique_ptr<Tray>> build_tray(MainThread& main, SniTray::Handlers handlers);

}  // namespace zorv::shell
