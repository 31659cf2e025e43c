// The desktop shell's plugins as the command bodies, the supervisor and the tray use
// them: the opener, start at login, the folder picker and desktop notifications. Narrow on purpose:
// the bodies see what they pass and an error value, never the desktop libraries behind (GIO, D-Bus,
// GTK).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/error.h"

namespace zorv::shell {

// Hands paths and links to the system's default handlers. Each call returns once the
// handler was started (or asked over D-Bus); it does not wait for it to finish.
class Opener {
 public:
  virtual ~Opener() = default;
  // A folder or file with its default application (a folder: the file manager).
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  // A link with the default handler of its scheme (a web link: the browser).
  virtual Result<void> open_link(std::string_view link) = 0;
  // The folder that holds `path`, in the file manager, with the item selected.
  virtual Result<void> reveal(const std::filesystem::path& path) = 0;
};

// Whether the program starts when the user logs in, with "--background".
class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

// The system's folder picker. `done` gets the chosen folder, or nothing when the user
// cancelled; it is called at most once, on any thread. A picker that can't be shown
// drops `done` without calling it.
class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  virtual void pick_folder(std::string title, Done done) = 0;
};

// Desktop notifications: a title and a plain-text body (shown as written, never read as
// markup).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace zorv::shell
