// The program's start-up and its handlers on the main loop: `run_program` is the body of
// main(), given what the executable embeds.
#pragma once

#include <functional>
#include <string>

#include "model/error.h"
#include "shell/asset_table.h"
#include "supervisor/supervisor.h"

namespace zorv::app {

struct ProgramSetup {
  const shell::AssetTable* assets = nullptr;
  // Builds the tray; empty: the program's own (the StatusNotifierItem tray). Test builds
  // replace it to make the set-up fail.
  std::function<Result<void>()> build_tray;
  // Opens the sync engines; empty: the real engine. Test builds replace it with engines
  // that misbehave.
  supervisor::EngineOpenerFactory open_engine;
  // The address the window opens instead of its page; empty in the program. Test builds
  // set it to show a page of another origin.
  std::string start_url;
};

// Runs the program: returns only when a second copy has handed over to the running one
// (0) or could not (1); the running copy ends inside its main loop.
int run_program(int argc, char** argv, const ProgramSetup& setup);

}  // namespace zorv::app
