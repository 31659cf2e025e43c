#include "main/state_dir.h"

#include <cstdlib>

namespace zorv::app {
namespace {

constexpr const char* kFolderName = "Zorv Sync";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

std::filesystem::path choose_state_dir(const StateDirEnv& e) {
  if (e.zorv_sync_state) return std::filesystem::path(*e.zorv_sync_state);
  if (e.xdg_data_home && std::filesystem::path(*e.xdg_data_home).is_absolute()) {
    return std::filesystem::path(*e.xdg_data_home) / kFolderName;
  }
  if (e.home) return std::filesystem::path(*e.home) / ".local" / "share" / kFolderName;
  return std::filesystem::path(kFolderName);
}

std::filesystem::path state_dir() {
  return choose_state_dir({env("ZORV_SYNC_STATE"), env("XDG_DATA_HOME"), env("HOME")});
}

}  // namespace zorv::app
