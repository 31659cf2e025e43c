// The engine's own start of its thread (`EngineThread`, face.h), which tests also give a
// server-event listener of their choosing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/face.h"
#include "engine/loop/run_loop.h"
#include "model/config.h"
#include "model/error.h"

namespace zorv::engine {

// Readies "state.db" in the state folder for the engine's open: a missing one is created
// empty, readable by its owner alone. A folder that takes no new file, or a database that
// can't be written, fails ("the state folder {folder} can't be written: {cause}", "the
// state database can't be written: {cause}"). One that is not a database or fails its
// quick check is moved aside ("state.db.damaged-{time}", with its -wal and -shm files), so
// that a fresh one is made; then the result is the sentence that says so (also logged as
// an ERROR). Nothing otherwise.
Result<std::optional<std::string>> prepare_state_db(const std::filesystem::path& folder);

class EngineThreadStart {
 public:
  // The real engine with `listener` following the server's event stream (an empty one:
  // the events module's listener).
  static EngineOpener opener(AgentConfig config, std::optional<std::string> token,
                             EngineOptions options, ServerEventListener listener);
  // EngineThread::start of that opener, with no hooks.
  static Result<std::unique_ptr<EngineThread>> start(AgentConfig config,
                                                     std::optional<std::string> token,
                                                     EngineOptions options,
                                                     ServerEventListener listener);
};

}  // namespace zorv::engine
