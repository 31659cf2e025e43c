// Where the program keeps its own files (config.json, state.db, status.json, app.log,
// app.log.1, crash.log): the state folder, found once at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "model/error.h"

namespace zorv::app {

// The values of the environment variables the state folder depends on (nothing: unset).
struct StateDirEnv {
  std::optional<std::string> zorv_sync_state;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  // The folder a relative result is resolved against; empty: left relative.
  std::filesystem::path current_folder = {};
};

// The first rule that applies: ZORV_SYNC_STATE as it stands (an empty value is the
// current folder); "Zorv Sync" in XDG_DATA_HOME when that is an absolute path (the XDG
// rules ignore an empty or relative one); "Zorv Sync" in HOME/.local/share; "Zorv Sync"
// in the current folder. A relative result is made absolute against the current folder
// (lexically: "." and ".." are taken out), so that every later comparison with the
// state folder sees one absolute path. Creates nothing.
std::filesystem::path choose_state_dir(const StateDirEnv& env);

// choose_state_dir over the process's environment and current folder, once at start-up.
std::filesystem::path state_dir();

// Creates the state folder (and its parents) and makes it the user's alone: the folder
// 0700, every regular file right in it 0600 (links are left alone, never followed). The
// first failure is the result.
Result<void> prepare_state_dir(const std::filesystem::path& dir);

}  // namespace zorv::app
