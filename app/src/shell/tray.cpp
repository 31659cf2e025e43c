#include "shell/tray.h"

#include <filesystem>
#include <utility>

#include "shell/single_instance.h"
#include "shell/tray_icon_animator.h"
#include "shell/tray_icon_files.h"
#include "shell/tray_icon_paint.h"

namespace zorv::shell {

Result<std::unique_ptr<Tray>> build_tray(MainThread& main, IndicatorTray::OnItem on_item) {
  // Without $XDG_RUNTIME_DIR, GLib's stand-in for it (the user's cache folder) holds the
  // pictures, as it holds the single-instance lock.
  Result<std::filesystem::path> runtime_dir = tray_icon_folder();
  const std::filesystem::path folder = runtime_dir ? *runtime_dir : user_runtime_dir();
  // The sink hands each picture's file to the icon. The first picture is written before
  // the icon exists (which is created showing it), under the first of the two names.
  auto tray = std::make_unique<Tray>();
  Tray* t = tray.get();
  auto sink = std::make_shared<IconFileSink>(folder, [t](const std::filesystem::path& file) {
    if (!t->menu) return Result<void>{};
    return t->menu->set_icon_file(file);
  });
  ZORV_TRY(sink->show(paint_tray_icon(IconState::SignedOut, 0)));
  ZORV_ASSIGN_OR_RETURN(
      tray->menu, IndicatorTray::create(main, std::move(on_item), folder / kTrayIconFileNames[0]));
  tray->state = std::make_unique<TrayState>(*tray->menu);
  const TrayState* state = tray->state.get();
  ZORV_ASSIGN_OR_RETURN(
      std::thread animator,
      start_tray_icon_thread([state] { return std::optional<IconState>(state->icon_state()); },
                             sink, std::make_shared<SystemSleeper>()));
  animator.detach();
  return tray;
}

}  // namespace zorv::shell
