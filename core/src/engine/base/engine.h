// The sync engine's whole state (`Engine`), and `open_engine`, which builds it with the
// handle the supervisor keeps (`EngineHandle`, face.h) from the start options
// (`EngineOptions`, face.h).
//
// `open_engine` runs nothing: no request, no watcher, no task. The run loop
// (loop/run_loop.h) takes the Engine and the command receiver and owns them alone from
// then on; every other engine operation works on the Engine from the run loop's task.
// Shared with other tasks and threads are only the watch channels, the `command_waiting`
// flag and the stop watch.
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

// A deletion the engine made: when, the synced files it removed, and on which side
// (`here`: on this computer, of files the server no longer lists).
struct RecentDeletion {
  runtime::Millis at{0};
  uint64_t files = 0;
  bool here = false;
};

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
  // Deletions made within the deletion window, oldest first, and the pair's synced
  // files when the window's first one was made.
  std::deque<RecentDeletion> recent_deletes;
  uint64_t synced_at_window_start = 0;
  // The pair's server folder was read whole after the server lost its change history,
  // and no pass has completed against that listing yet: what such a pass replaces here
  // goes to the Trash first (the server's history that would vouch for it is gone).
  bool reread_after_reset = false;
  // A hold for deletions here has had the server folder read once more, to confirm
  // that the server no longer lists the files.
  bool relisted_for_hold = false;
  // The hold last announced in the activity list, so that a hold made again on a new
  // listing is announced once.
  std::optional<Hold> announced_hold;
};

// What the watcher channel carries.
using WatcherResult = platform::WatchBatch;

// The waiting list's key: (pair id, rel).
using WaitKey = std::pair<std::string, std::string>;

// An item that failed in a way no retry mends (engine/transfers/blocked.h): its problem
// text, and what it looked like then.
struct BlockedItem {
  std::string reason;
  std::string state;
};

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
  std::map<WaitKey, BlockedItem> blocked;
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
  // The change feed deleted an item the mirror can't place (a folder above a pair's
  // server folder, say): the pairs' server folders are looked up.
  bool check_pair_folders = false;
  // Why status.json could not be written the last time, if it could not.
  std::optional<std::string> status_file_failure;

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
