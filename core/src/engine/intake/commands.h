// Outside input turned into engine state: the supervisor's commands, the folder watcher
// over the pair folders, and the watcher's batches of changed paths. None of these
// touches the server: they set flags and holds and queue pending entries, and the pass
// that follows does the work. All run on the run loop's task, except the watcher
// callback, which runs on the watcher's thread and touches only the watcher channel.
#pragma once

#include <filesystem>
#include <vector>

#include "engine/base/engine.h"
#include "runtime/channel.h"

namespace zorv::engine {

// Applies one command and publishes the status.
void handle_command(Engine& engine, const EngineCommand& command,
                    const runtime::Sender<WatcherResult>& watcher_tx);

// (Re)starts the folder watcher over the pair folders; a running watcher is kept when
// the folders are the same, in the same order.
void start_watcher(Engine& engine, const runtime::Sender<WatcherResult>& watcher_tx);

// Watches the pair's folder again when the running watcher lost it (the folder was
// removed and is back, or it was missing when the watcher started), and then queues
// the whole pair: changes made while it was unwatched were never reported. The pass
// calls it once it has found the folder there. True when it watches the folder anew.
bool watch_again_if_lost(Engine& engine, PairRuntime& pair);

// The folders to watch: each pair's configured local folder, in pair order.
std::vector<std::filesystem::path> watch_roots(const std::vector<PairRuntime>& pairs);

// The callback given to the watcher: sends each batch into the watcher channel, waiting
// while the channel is full; drops it once the engine is gone or the watcher stops.
platform::WatchCallback watcher_callback(runtime::Sender<WatcherResult> watcher_tx);

// Queues the changed paths of one batch on the pairs that hold them.
void handle_local_events(Engine& engine, const WatcherResult& result);

}  // namespace zorv::engine
