// The Linux bodies of the opener and of start at login: GIO's default handlers, the
// file manager's D-Bus interface and an XDG autostart entry. No display is needed.
#pragma once

#include <filesystem>
#include <string>

#include "shell/plugins.h"

namespace zorv::shell {

// Opens through g_app_info_launch_default_for_uri. Reveal asks the session's
// org.freedesktop.FileManager1 to show the item; without that service (or a session
// bus) it opens the folder that holds the item instead.
class GioOpener : public Opener {
 public:
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> open_link(std::string_view link) override;
  Result<void> reveal(const std::filesystem::path& path) override;
};

// The autostart entry "io.travolix.zorv.sync.desktop" in `config_dir`/autostart, which
// starts `program` with "--background". On means the entry exists and does not say
// Hidden=true.
class XdgStartAtLogin : public StartAtLogin {
 public:
  XdgStartAtLogin(std::filesystem::path config_dir, std::filesystem::path program)
      : config_dir_(std::move(config_dir)), program_(std::move(program)) {}

  // The user's entry for this program: $XDG_CONFIG_HOME (an absolute one), else
  // $HOME/.config; the program is /proc/self/exe as it reads now.
  static XdgStartAtLogin for_this_program();

  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;

  std::filesystem::path entry_path() const;
  // The entry's whole text.
  std::string entry_text() const;

 private:
  std::filesystem::path config_dir_;
  std::filesystem::path program_;
};

}  // namespace zorv::shell
