// Where the program keeps its own files (config.json, state.db, status.json, app.log,
// app.log.1, crash.log): the state folder, found once at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorv::app {

// The values of the environment variables the state folder depends on (nothing: unset).
struct StateDirEnv {
  std::optional<std::string> zorv_sync_state;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
};

// The first rule that applies: ZORV_SYNC_STATE as it stands (an empty value is the
// current folder); "Zorv Sync" in XDG_DATA_HOME when that is an absolute path (the XDG
// rules ignore an empty or relative one); "Zorv Sync" in HOME/.local/share; "Zorv Sync"
// in the current folder. Creates nothing.
std::filesystem::path choose_state_dir(const StateDirEnv& env);

// choose_state_dir over the process's environment.
std::filesystem::path state_dir();

}  // namespace zorv::app
