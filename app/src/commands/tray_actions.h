// What the tray menu's items do. The shell hands the chosen item's id to
// on_tray_menu_event on the main thread; items that only touch the window or open
// something run there at once, and "pause", "sync", "update" and "quit" start a task on
// the shell's async runtime and return.
#pragma once

#include <functional>
#include <string_view>

#include "commands/bodies.h"
#include "runtime/runtime.h"

namespace zorv::commands {

inline constexpr const char* kNavigateEvent = "navigate";

// Ends the program with the exit code: releases the single-instance lock first, so that a
// start right after the quit becomes the running copy, and never returns.
using ExitProgram = std::function<void(int code)>;

struct TrayContext {
  Supervisor* supervisor = nullptr;
  AppHandle* app = nullptr;
  runtime::Runtime* runtime = nullptr;  // the shell's async runtime
  ExitProgram exit;
};

// Runs the item `id`; an id that names no item, or a "folder:" id of a pair that does
// not exist, does nothing and logs nothing. Main thread.
void on_tray_menu_event(const TrayContext& context, std::string_view id);

// Opens the pair's local folder; WARN "open folder: {error}" when the opener fails.
void open_pair_folder(AppHandle& app, Supervisor& s, std::string_view pair_id);

// Flips the global pause; WARN "pause: {error}" ("not signed in" without a configuration).
Task<void> tray_toggle_pause(Supervisor& s);
// Asks the running engine, if any, for a pass.
Task<void> tray_sync_now(Supervisor& s);
// Stops the engine under the operation lock (waiting at most 5 s for it), then exits 0.
Task<void> tray_quit(Supervisor& s, ExitProgram exit);
// While no update is available: shows Settings and runs a user-started check. With one
// available: the install flow; its error is logged as WARN "update: {error}" and Settings
// shows.
Task<void> tray_update(AppHandle& app, Supervisor& s);

// Shows the window and sends the page to its settings view.
void show_settings(AppHandle& app, Supervisor& s);

}  // namespace zorv::commands
