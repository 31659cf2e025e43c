// The program's tray: the appindicator menu, the record of what it shows, and the icon
// animator's thread painting into picture files under $XDG_RUNTIME_DIR (else GLib's
// stand-in for it).
#pragma once

#include <memory>

#include "model/error.h"
#include "shell/main_thread.h"
#include "shell/tray_indicator.h"
#include "shell/tray_model.h"

namespace zorv::shell {

struct Tray {
  std::unique_ptr<IndicatorTray> menu;
  std::unique_ptr<TrayState> state;
};

// Builds the tray on the main thread: the menu, the icon with the static SignedOut
// picture, the TrayState, and the thread "tray-icon" (detached: it runs until the process
// ends, so the tray must live as long). Any failure is returned and the tray is not built.
Result<std::unique_ptr<Tray>> build_tray(MainThread& main, IndicatorTray::OnItem on_item);

}  // namespace zorv::shell
