// The engine's own start of its thread (`EngineThread`, face.h), which tests also give a
// server-event listener of their choosing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/face.h"
#include "engine/run_loop.h"
#include "model/config.h"
#include "model/error.h"

namespace zorv::engine {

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
