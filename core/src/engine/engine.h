// The sync engine's whole state (`Engine`), and `open_engine`, which builds it with the
// handle the supervisor keeps (`EngineHandle`, face.h) from the start options
// (`EngineOptions`, face.h).
//
// `open_engine` runs nothing: no request, no watcher, no task. The run loop
// (run_loop.h) takes the Engine and the command receiver and owns them alone from then
// on; every other engine operation works on the Engine from the run loop's task. Shared
// with other tasks and threads are only the watch channels, the `command_waiting` flag
// and the stop watch.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "engine/face.h"
#include "engine/records.h"
#include "ignore/ignore_rules.h"
#include "model/config.h"
#include "model/error.h"
#include "platform/watcher.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/flag.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "state/db.h"

namespace zorv::engine {

inline constexpr std::size_t kServerEventSlots = 64;
inline constexpr std::size_t kWatcherSlots = 1024;

// One configured pair's runtime state.
struct PairRuntime {
  PairConfig config;
  std::shared_ptr<const IgnoreRules> ignore;
  // The pair folder's canonical path when it differs from the configured one; watcher
  // paths are mapped through it too.
  std::optional<std::filesystem::path> resolved_root;
  std::vector<PendingEntry> pending;
  std::optional<Hold> hold;
  bool confirm_deletes = false;
  bool restore_deletes = false;
  std::optional<int64_t> last_sync;  // ms since 1970
};

// What the watcher channel carries.
using WatcherResult = platform::WatchBatch;

// The waiting list's key: (pair id, rel).
using WaitKey = std::pair<std::string, std::string>;

struct Engine {
  Engine(AgentConfig config, api::ApiClient api, EngineOptions options, StateDb db);
  Engine(Engine&&) = default;
  Engine& operator=(Engine&&) = delete;

  // Members are destroyed bottom-up: the watcher stops first, then the database
  // closes, then the watch senders go and every receiver sees its channel closed.
  runtime::WatchSender<Status> status_tx;
  runtime::WatchSender<std::optional<Progress>> progress_tx;  // shared with transfer tasks
  runtime::WatchSender<std::optional<TransferProgress>> transfer_tx;
  runtime::SharedFlag command_waiting;
  // True once the supervisor has asked for a stop; closed when every handle is gone.
  runtime::WatchReceiver<bool> stop_rx;

  AgentConfig config;
  api::ApiClient api;
  EngineOptions options;
  StateDb db;
  std::vector<PairRuntime> pairs;
  std::deque<Activity> activity;  // newest first, at most kActivityKept
  std::map<WaitKey, RetryState> waiting;
  std::set<std::string> known_hashes;
  std::optional<std::string> busy_pair;
  std::optional<int64_t> last_sync;
  uint64_t uploads = 0;
  uint64_t downloads = 0;
  uint64_t copies = 0;
  uint64_t part_size = 0;
  bool server_stale = true;
  bool online = false;
  bool signed_out = false;
  bool server_info_read = false;
  bool quick_transfers = false;

  // The runtime the run loop runs on (set by run_engine): transfer tasks and blocking
  // work go there.
  runtime::Runtime* runtime = nullptr;

  std::vector<std::filesystem::path> watched_roots;
  std::unique_ptr<platform::FolderWatcher> watcher;

  runtime::Clock& clock() const { return *options.clock; }
};

struct OpenedEngine {
  Engine engine;
  EngineHandle handle;
  runtime::Receiver<EngineCommand> commands;
};

// Creates the state folder, opens state.db in it ("opening the state database" and the
// cause on failure), builds the API client, the channels and one PairRuntime per pair.
Result<OpenedEngine> open_engine(AgentConfig config, std::optional<std::string> token,
                                 EngineOptions options);

// One runtime per pair, in order.
std::vector<PairRuntime> new_pair_states(const std::vector<PairConfig>& pairs);
// A pair's runtime: its ignore rules, its resolved root, one folder entry for the whole
// pair as its only pending entry, no hold.
PairRuntime new_pair_state(PairConfig pair);

// The folder's canonical path when it differs from `folder` as a path; nothing when it
// is the same or cannot be resolved (a missing folder).
std::optional<std::filesystem::path> resolve_root(const std::filesystem::path& folder);

void queue_pending(PairRuntime& pair, PendingEntry entry);

// The detail of the error that long steps of a pass return when a command is waiting.
struct Interrupted {};
// "stopped for a waiting command"
Error interrupted_error();
bool is_interrupted(const Error& e);

}  // namespace zorv::engine
