// The shell as the supervisor and the command bodies see it: events to the page, the
// tray, the window and the plugins, from any thread. The program wires it here: the
// shell's pieces know neither the supervisor nor the commands. Events and window calls are queued
// for the main thread (in the order of the calls) and return at once: nothing here waits
// for the main thread. The opener and start at login run on the caller's thread (the
// inline commands': the main thread); the folder picker is queued for the main thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "commands/bodies.h"
#include "commands/tray_status.h"
#include "shell/folder_dialog.h"
#include "shell/linux_plugins.h"
#include "shell/main_thread.h"
#include "shell/tray/tray_model.h"
#include "shell/window.h"
#include "supervisor/shell.h"

namespace zorv::app {

class DesktopShell : public supervisor::Shell, public commands::AppHandle {
 public:
  explicit DesktopShell(shell::MainThread& main)
      : main_(main),
        start_at_login_(shell::XdgStartAtLogin::for_this_program()),
        folder_dialog_(main) {}

  // The window, once it exists (before the main loop runs).
  void attach(shell::MainWindow* window) { window_ = window; }
  // The updater, which lives as long as the program.
  void set_updater(supervisor::Updater* updater) { updater_ = updater; }

  // The tray, once it is built (before the supervisor starts); it lives to the end.
  void attach_tray(shell::TrayState* tray) { tray_.store(tray); }

  // Nothing while the tray is not built yet.
  void apply_tray(const supervisor::AppSnapshot& snapshot) override {
    shell::TrayState* tray = tray_.load();
    if (tray != nullptr) shell::apply_tray_status(tray, commands::build_tray_status(snapshot));
  }
  void emit(std::string_view name, std::string payload) override {
    main_.post([this, name = std::string(name), payload = std::move(payload)]() mutable {
      if (window_ != nullptr) window_->emit(name, std::move(payload));
    });
  }
  void show_main_window() override {
    main_.post([this] {
      if (window_ != nullptr) window_->show();
    });
  }
  shell::Opener& opener() override { return opener_; }
  shell::StartAtLogin& start_at_login() override { return start_at_login_; }
  shell::FolderDialog& folder_dialog() override { return folder_dialog_; }
  supervisor::Updater* updater() override { return updater_; }

 private:
  shell::MainThread& main_;
  shell::MainWindow* window_ = nullptr;
  std::atomic<shell::TrayState*> tray_{nullptr};
  supervisor::Updater* updater_ = nullptr;
  shell::GioOpener opener_;
  shell::XdgStartAtLogin start_at_login_;
  shell::GtkFolderDialog folder_dialog_;
};

}  // namespace zorv::app
