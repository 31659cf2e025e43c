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

// The engine on a thread of its own, "zorv-sync-engine", which runs a runtime with two
// workers: the thread opens the engine, hands its handle back, and drives the run loop
// until it ends.
class EngineThread {
 public:
  // Starts the thread and waits until the engine is open: its handle, or the error of
  // opening it (the thread has ended then).
  static Result<std::unique_ptr<EngineThread>> start(AgentConfig config,
                                                     std::optional<std::string> token,
                                                     EngineOptions options);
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
  // The engine's own start, which tests also give a server-event listener of their
  // choosing (engine_thread.h).
  friend class EngineThreadStart;
  EngineThread() = default;

  EngineHandle handle_;
  std::shared_future<void> ended_;
  std::thread thread_;
};

}  // namespace zorv::engine
