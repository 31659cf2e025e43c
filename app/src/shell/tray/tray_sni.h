// The tray icon "main" as a StatusNotifierItem of our own on the session bus
// (org.kde.StatusNotifierItem at kTrayItemPath, its menu at kTrayMenuPath): its tooltip,
// its picture handed over in memory (IconPixmap), and a left click (Activate) that reaches
// the program. A tray host finds it through org.kde.StatusNotifierWatcher: the item
// registers with the watcher on the bus, and again with every watcher that appears later.
// Main thread only: every call, and Activate, come on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::shell {

inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayWatcherName = "org.kde.StatusNotifierWatcher";
// The tooltip's title until the first status.
inline constexpr const char* kTrayTitle = "Zorv Sync";

class StatusNotifierItem {
 public:
  // `on_activate` gets the host's left click; `first_icon` is the picture shown from the
  // start (ARGB32 pixels, see tray_icon_pixmap.h).
  StatusNotifierItem(std::function<void()> on_activate, std::vector<std::uint8_t> first_icon);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // The tooltip's title; hosts are told with NewToolTip.
  void set_tooltip(std::string_view title);
  // A new picture, 32 × 32 ARGB32 pixels; hosts are told with NewIcon, one for each.
  void set_icon(std::vector<std::uint8_t> argb);

  // Why no tray host can show the item, as the bus was when the item was built (no session
  // bus, or nothing owns the watcher's name); nothing when a watcher was there.
  const std::optional<std::string>& missing_host() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::shell
