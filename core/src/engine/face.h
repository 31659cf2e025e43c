// The engine as the rest of the program sees it: its start options (`EngineOptions`),
// the thread it runs on (`EngineThread`), and the handle that thread hands out
// (`EngineHandle`): commands go in, the status, the pass's progress and the current
// transfer come out. The records themselves are in records.h.
//
// This header and its library (zorv_engine_face) name nothing of the engine's insides:
// no state database, no API client, no folder watcher, no `Engine`. The program links
// the face and the thread start (zorv_engine_thread), never zorv_engine; face_check.cpp
// keeps it so.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/client_options.h"
#include "engine/records.h"
#include "model/config.h"
#include "model/error.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/flag.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "zorv/version.h"

namespace zorv::engine {

inline constexpr std::size_t kCommandSlots = 32;

struct EngineOptions {
  // What the supervisor fills in.
  std::filesystem::path state_folder;  // created when missing; holds state.db and status.json
  std::string app_version{kVersion};   // sent in the device report
  std::optional<std::filesystem::path> trash_dir;  // local deletions go here instead of the trash
  runtime::Millis report_interval{60'000};         // period of the device report
  runtime::Millis pass_interval{15'000};           // longest sleep between passes
  uint64_t deletes_floor = 20;                     // smallest deletes limit of a pair pass

  // Every timing rule of the engine reads this clock (tests drive a ManualClock).
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  // How long the folder watcher lets changes settle before it reports them.
  runtime::Millis watch_debounce{400};
  // How long the last device report may take when the engine stops, so that a server
  // that does not answer cannot hold the stop up.
  runtime::Millis stop_report_limit{2'000};
  // Settings of the engine's HTTP client (an extra CA, proxies, time-outs).
  api::ApiClientOptions api;
  // Called on the run loop's task after every sync pass, and after every command it
  // applies (Stop aside): tests tell by them that a pass ran after a command.
  std::function<void()> on_pass;
  std::function<void()> on_command;
};

struct EngineHandle {
  runtime::Sender<EngineCommand> commands;
  runtime::WatchReceiver<Status> status_rx;
  runtime::WatchReceiver<std::optional<Progress>> progress_rx;
  runtime::WatchReceiver<std::optional<TransferProgress>> transfer_rx;
  runtime::SharedFlag command_waiting;
  runtime::WatchSender<bool> stop_tx;

  // Delivers the command to the run loop, waiting while its 32 slots are taken. Configure,
  // Stop and a pause set `command_waiting` first, so a running pass stops early; Stop also
  // marks the stop watch, which ends a step that waits on the server. False, at once, when
  // the run loop has ended; the command is dropped then. The handle must outlive the call.
  runtime::Task<bool> send_command(EngineCommand command) const;
};

// An engine opened on its thread, ready to run: the real one (real_engine), or a test's
// stand-in that makes its own channels.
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

// The real engine: opens state.db, the API client and the channels, then runs the run
// loop (defined with the thread start, zorv_engine_thread).
EngineOpener real_engine(AgentConfig config, std::optional<std::string> token,
                         EngineOptions options);

struct EngineThreadHooks {
  // Starts the system thread that runs `body` under `name` (the program's own start,
  // which reports a failure on the thread); empty: a plain std::thread that names itself.
  std::function<std::thread(std::string name, std::function<void()> body)> spawn;
  // Runs on the engine's runtime beside the run loop with a copy of the engine's handle
  // without its command sender (the watches and flags); cancelled once the run loop has
  // ended, and awaited before the runtime goes down.
  std::function<runtime::Task<void>(EngineHandle)> beside;
  // Called on the engine thread as its last act, when its runtime is down, however the
  // thread ended (also when opening failed or the thread failed).
  std::function<void()> on_end;
};

inline constexpr const char* kEngineThreadName = "zorv-sync-engine";

// The engine on a thread of its own, "zorv-sync-engine", which runs a runtime with two
// workers: the thread opens the engine, hands its handle back, and drives the run loop
// until it ends.
class EngineThread {
 public:
  // Starts the thread and waits until the engine is open: its handle, or the opener's
  // error (the thread has ended then), or "the sync engine didn't start" when the thread
  // ended without an answer. The system's error when no thread can be started.
  static Result<std::unique_ptr<EngineThread>> start(EngineOpener open,
                                                     EngineThreadHooks hooks = {});
  // The real engine, with no hooks.
  static Result<std::unique_ptr<EngineThread>> start(AgentConfig config,
                                                     std::optional<std::string> token,
                                                     EngineOptions options);
  // Drops this object's handle (the run loop ends once no other copy is left) and joins,
  // unless detached.
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  const EngineHandle& handle() const { return handle_; }

  // True once the thread's work is over: the run loop has ended and the runtime is down.
  // A watch, so that a task can await the end beside a deadline.
  runtime::WatchReceiver<bool> ended() const { return ended_rx_; }
  bool has_ended() const { return *ended_rx_.borrow(); }

  // Whether the run loop ended (and the runtime with it) within `limit`.
  bool wait_for(std::chrono::milliseconds limit);
  // Waits until the run loop has ended and the runtime is down.
  void join();
  // Lets the thread run on alone: this object neither joins nor waits for it any more.
  void detach();

 private:
  EngineThread() = default;

  EngineHandle handle_;
  runtime::WatchReceiver<bool> ended_rx_;
  std::shared_future<void> ended_;
  std::thread thread_;
};

}  // namespace zorv::engine
