#include "commands/tray_actions.h"

#include <string>
#include <variant>

#include "commands/opening.h"
#include "logging/log.h"
#include "supervisor/supervisor.h"
#include "supervisor/updater.h"

namespace zorv::commands {

namespace {

constexpr std::string_view kFolderPrefix = "folder:";

spdlog::logger& tray_log() { return logging::logger(logging::kTrayTarget); }

}  // namespace

void show_settings(AppHandle& app, Supervisor& s) {
  app.show_main_window();
  // The payload is a JSON string naming the view. Emitting has no failure to report: the
  // window is shown all the same.
  s.desktop().emit(kNavigateEvent, "\"settings\"");
}

void open_pair_folder(AppHandle& app, Supervisor& s, std::string_view pair_id) {
  Result<std::filesystem::path> path = s.pair_local_path(pair_id, "");
  if (!path) return;  // not signed in, or no such pair: nothing to open, nothing to say
  Result<void> opened = app.opener().open_path(*path);
  if (!opened) tray_log().warn("open folder: {}", opened.error().message());
}

void on_tray_menu_event(const TrayContext& c, std::string_view id) {
  Supervisor& s = *c.supervisor;
  AppHandle& app = *c.app;
  if (id == "open-app") {
    app.show_main_window();
  } else if (id == "open-web") {
    open_server_page(app, s, "/");
  } else if (id == "settings") {
    show_settings(app, s);
  } else if (id.starts_with(kFolderPrefix)) {
    open_pair_folder(app, s, id.substr(kFolderPrefix.size()));
  } else if (id == "pause") {
    // A task started from the menu holds the supervisor it works on: a toggle still being
    // sent when the shell lets go of the supervisor must not touch a freed one.
    c.runtime->spawn(
        [s = s.shared_from_this()]() -> Task<void> { co_await tray_toggle_pause(*s); });
  } else if (id == "sync") {
    c.runtime->spawn([s = s.shared_from_this()]() -> Task<void> { co_await tray_sync_now(*s); });
  } else if (id == "update") {
    c.runtime->spawn(
        [&app, s = s.shared_from_this()]() -> Task<void> { co_await tray_update(app, *s); });
  } else if (id == "quit") {
    c.runtime->spawn([s = s.shared_from_this(), exit = c.exit]() -> Task<void> {
      co_await tray_quit(*s, exit);
    });
  }
}

Task<void> tray_toggle_pause(Supervisor& s) {
  Result<void> applied = co_await s.toggle_paused();
  if (!applied) tray_log().warn("pause: {}", applied.error().text());
}

Task<void> tray_sync_now(Supervisor& s) { co_await s.send_to_engine(engine::command::SyncNow{}); }

Task<void> tray_quit(Supervisor& s, ExitProgram exit) {
  co_await s.shut_down_engine();
  exit(0);
}

Task<void> tray_update(AppHandle& app, Supervisor& s) {
  supervisor::Updater* updater = app.updater();
  if (!std::holds_alternative<supervisor::update_state::Available>(s.current_update_state())) {
    show_settings(app, s);
    if (updater != nullptr) co_await updater->check_for_update(true);
    co_return;
  }
  Result<void> installed = fail("the updater isn't available");
  if (updater != nullptr) installed = co_await updater->install_update();
  if (installed) co_return;
  tray_log().warn("update: {}", installed.error().text());
  show_settings(app, s);
}

}  // namespace zorv::commands
