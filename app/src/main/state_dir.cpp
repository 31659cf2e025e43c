#include "main/state_dir.h"

#include "platform/system.h"

namespace zorv::app {
namespace {

constexpr const char* kFolderName = "Zorv Sync";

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
  return choose_state_dir({platform::env_var("ZORV_SYNC_STATE"), platform::env_var("XDG_DATA_HOME"),
                           platform::env_var("HOME")});
}

}  // namespace zorv::app
