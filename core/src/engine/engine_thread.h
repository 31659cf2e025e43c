// The engine on a thread of its own, "zorv-sync-engine", which runs a runtime with two
// workers: the thread opens the engine, hands its handle back, and drives the run loop
// until it ends.
//
// What the thread opens and runs is an EngineOpener: the real engine (real_engine), or a
// test's stand-in that makes its own channels. The hooks let the program start the
// thread through its crash-reporting wrapper, run a task beside the run loop on the
// engine's runtime (the supervisor's forwarding of status and progress), and learn
// when the thread's work is over, however it ended.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/run_loop.h"
#include "model/config.h"
#include "model/error.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace zorv::engine {

inline constexpr const char* kEngineThreadName = "zorv-sync-engine";

// An engine opened on its thread, ready to run.
class EngineBody {
 public:
  virtual ~EngineBody() = default;
  // Runs the engine on `rt` until it ends (after Stop, or when every command sender is
  // gone). Called once.
  virtual runtime::Task<void> run(runtime::Runtime& rt) = 0;
};

struct OpenedRun {
  EngineHandle handle;
  std::unique_ptr<EngineBody> body;
};

// Opens an engine on the engine thread, after its runtime is built and outside any task.
using EngineOpener = std::function<Result<OpenedRun>()>;

// The real engine: open_engine, then run_engine. An empty `listener` follows the server's
// event stream.
EngineOpener real_engine(AgentConfig config, std::optional<std::string> token,
                         EngineOptions options, ServerEventListener listener = {});

struct EngineThreadHooks {
  // Starts the system thread that runs `body` under `name`; empty: a plain std::thread.
  std::function<std::thread(std::string name, std::function<void()> body)> spawn;
  // Runs on the engine's runtime beside the run loop with a copy of the engine's handle
  // without its command sender (the watches and flags); cancelled once the run loop has
  // ended, and awaited before the runtime goes down.
  std::function<runtime::Task<void>(EngineHandle)> beside;
  // Called on the engine thread as its last act, when its runtime is down, however the
  // thread ended (also when the opener failed or the thread failed).
  std::function<void()> on_end;
};

class EngineThread {
 public:
  // Starts the thread and waits until the engine is open: its handle, or the opener's
  // error (the thread has ended then), or "the sync engine didn't start" when the thread
  // ended without an answer. The system's error when the thread cannot be started.
  static Result<std::unique_ptr<EngineThread>> start(EngineOpener open,
                                                     EngineThreadHooks hooks = {});
  // The real engine, with no hooks.
  static Result<std::unique_ptr<EngineThread>> start(AgentConfig config,
                                                     std::optional<std::string> token,
                                                     EngineOptions options,
                                                     ServerEventListener listener = {});
  // Drops this object's handle (the run loop ends once no other copy is left) and joins,
  // unless detached.
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  const EngineHandle& handle() const { return handle_; }

  // True once the thread's work is over: the run loop has ended and the runtime is down.
  // A watch, so that a task can await the end beside a deadline.
  runtime::WatchReceiver<bool> ended() const { return ended_; }
  bool has_ended() const { return *ended_.borrow(); }

  // Whether the run loop ended (and the runtime with it) within `limit`.
  bool wait_for(std::chrono::milliseconds limit);
  // Waits until the run loop has ended and the runtime is down.
  void join();
  // Lets the thread run on alone: this object neither joins nor waits for it any more.
  void detach();

 private:
  EngineThread() = default;

  EngineHandle handle_;
  runtime::WatchReceiver<bool> ended_;
  std::shared_future<void> done_;
  std::thread thread_;
};

}  // namespace zorv::engine
