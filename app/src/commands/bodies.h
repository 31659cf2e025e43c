// The bodies of the web UI's 22 commands, as the dispatcher calls them once their
// arguments are read. Each returns the reply as JSON or the failure whose message the
// page shows unchanged.
//
// `snapshot` has its body here, the folder, link and start-at-login bodies theirs in
// opening.cpp, sign_in and sign_out theirs in account.cpp, check_update and
// install_update theirs in updating.cpp, the folder-pair bodies and
// list_remote in pairs.cpp, the engine control and preference bodies in control.cpp; the
// default of every other body fails with "{command} isn't available yet", until its own
// module overrides it. Tests override bodies to record what reached them.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/config.h"
#include "model/error.h"
#include "runtime/asio.h"
#include "shell/plugins.h"

namespace zorv::supervisor {
class Supervisor;
class Updater;
}  // namespace zorv::supervisor

namespace zorv::commands {

// What a body may do with the application: its window, tray and the shell's plugins.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Shows, unminimises and focuses the window "main".
  virtual void show_main_window() = 0;
  // The shell's plugins; they live as long as the application.
  virtual shell::Opener& opener() = 0;
  virtual shell::StartAtLogin& start_at_login() = 0;
  virtual shell::FolderDialog& folder_dialog() = 0;
  // The updater; nothing while the program has none.
  virtual supervisor::Updater* updater() { return nullptr; }
};

struct SignInArgs {
  std::string server;
  std::string username;
  std::string password;
  std::string device_name;
  std::optional<std::string> code;
};
struct AddPairArgs {
  std::string local;
  std::string remote;
  Mode mode = Mode::TwoWay;
  FirstSync first_sync = FirstSync::Merge;
};
struct UpdatePairArgs {
  std::string id;
  std::optional<Mode> mode;
  std::optional<bool> paused;
};
struct ResolveDeletesArgs {
  std::string id;
  std::string choice;
};
struct OpenLocalArgs {
  std::string pair;
  std::string rel;
};

using supervisor::Supervisor;
using Reply = Result<nlohmann::ordered_json>;
template <class T = void>
using Task = runtime::Task<T>;

class CommandBodies {
 public:
  virtual ~CommandBodies() = default;

  // Inline: on the main thread, short.
  virtual Reply snapshot(Supervisor& s);
  virtual Reply open_local(AppHandle& app, Supervisor& s, OpenLocalArgs args);
  virtual Reply open_web(AppHandle& app, Supervisor& s, std::string route);
  virtual Reply open_logs(AppHandle& app, Supervisor& s);
  virtual Reply open_external(AppHandle& app, std::string url);
  virtual Reply get_autostart(AppHandle& app);
  virtual Reply set_autostart(AppHandle& app, bool enabled);

  // Tasks on the shell's async runtime.
  virtual Task<Reply> sign_in(AppHandle& app, Supervisor& s, SignInArgs args);
  virtual Task<Reply> sign_out(AppHandle& app, Supervisor& s);
  virtual Task<Reply> add_pair(AppHandle& app, Supervisor& s, AddPairArgs args);
  virtual Task<Reply> remove_pair(AppHandle& app, Supervisor& s, std::string id);
  virtual Task<Reply> update_pair(AppHandle& app, Supervisor& s, UpdatePairArgs args);
  virtual Task<Reply> reconnect_pair(AppHandle& app, Supervisor& s, std::string id);
  virtual Task<Reply> set_paused(AppHandle& app, Supervisor& s, bool paused);
  virtual Task<Reply> sync_now(Supervisor& s);
  virtual Task<Reply> resolve_deletes(Supervisor& s, ResolveDeletesArgs args);
  virtual Task<Reply> set_order(AppHandle& app, Supervisor& s, TransferOrder order);
  virtual Task<Reply> set_accent(AppHandle& app, Supervisor& s, std::string accent);
  virtual Task<Reply> list_remote(Supervisor& s, std::string path);
  virtual Task<Reply> pick_local_folder(AppHandle& app);
  virtual Task<Reply> check_update(AppHandle& app, Supervisor& s);
  virtual Task<Reply> install_update(AppHandle& app);
};

// The reply of a body that has not been built yet.
Error not_available(std::string_view command);

}  // namespace zorv::commands
