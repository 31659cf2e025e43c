// The engine on a thread of its own, "zorv-sync-engine", which runs a runtime with two
// workers: the thread opens the engine, hands its handle back, and drives the run loop
// until it ends.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/run_loop.h"
#include "model/config.h"
#include "model/error.h"

namespace zorv::engine {

class EngineThread {
 public:
  // Starts the thread and waits until the engine is open: its handle, or the error of
  // open_engine (the thread has ended then). An empty `listener` follows the server's
  // event stream.
  static Result<std::unique_ptr<EngineThread>> start(AgentConfig config,
                                                     std::optional<std::string> token,
                                                     EngineOptions options,
                                                     ServerEventListener listener = {});
  // Drops this object's handle (the run loop ends once no other copy is left) and joins.
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  const EngineHandle& handle() const { return handle_; }

  // Whether the run loop ended (and the runtime with it) within `limit`.
  bool wait_for(std::chrono::milliseconds limit);
  // Waits until the run loop has ended and the runtime is down.
  void join();

 private:
  EngineThread() = default;

  EngineHandle handle_;
  std::shared_future<void> ended_;
  std::thread thread_;
};

}  // namespace zorv::engine
