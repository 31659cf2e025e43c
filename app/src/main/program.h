// The program's start-up and its handlers on the main loop: `run_program` is the body of
// main(), given what the executable embeds.
#pragma once

#include <functional>
#include <string>

#include "model/error.h"
#include "shell/asset_table.h"

namespace zorv::app {

struct ProgramSetup {
  const shell::AssetTable* assets = nullptr;
  // Builds the tray; empty: the program's own (which shows nothing yet). Test builds
  // replace it to make the set-up fail.
  std::function<Result<void>()> build_tray;
  // The address the window opens instead of its page; empty in the program. Test builds
  // set it to show a page of another origin.
  std::string start_url;
};

// Runs the program: returns only when a second copy has handed over to the running one
// (0) or could not (1); the running copy ends inside its main loop.
int run_program(int argc, char** argv, const ProgramSetup& setup);

}  // namespace zorv::app
