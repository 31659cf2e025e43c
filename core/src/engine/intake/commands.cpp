/*
 * Turns commands and file changes into flags, holds and pending entries on the engine's pairs.
 * handle_command applies a command and then publishes the status; a Configure also rebuilds the
 * pair list and goes through start_watcher. The watcher's callback feeds a channel, and
 * handle_local_events maps the batches taken from it back to pairs. That mapping needs the
 * resolved_root which start_watcher sets, so it has to run after the pairs change.
 */
#include "engine/intake/commands.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "engine/base/log.h"
#include "engine/base/status.h"
#include "model/rel.h"
#include "platform/fs.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

namespace fs = std::filesystem;

namespace {

// The empty rel names the pair folder itself, so the entry covers everything below it.
void queue_whole_pair(PairRuntime& pair) { queue_pending(pair, PendingEntry::folder("")); }

// Null for an unknown id. The pointer leads into engine.pairs and is void once configure replaces
// that list.
PairRuntime* find_pair(Engine& engine, const std::string& id) {
  for (PairRuntime& p : engine.pairs) {
    if (p.config.id == id) return &p;
  }
  return nullptr;
}

// The user's answer to a deletes hold: remembered for the next plan of the pair.
void answer_deletes(Engine& engine, const std::string& pair_id, bool PairRuntime::*answer) {
  PairRuntime* p = find_pair(engine, pair_id);
  if (p == nullptr) return;
  // The caller picks confirm_deletes or restore_deletes; the other flag stays as it was.
  p->*answer = true;
  p->hold.reset();
  queue_whole_pair(*p);
}

// Rebuilds the pairs from `next`. A pair with the same id and both paths unchanged keeps its
// last_sync and its database rows; its hold and queued entries are not carried over.
void configure(Engine& engine, AgentConfig next, const runtime::Sender<WatcherResult>& watcher_tx) {
  std::map<std::string, PairConfig> current;
  std::map<std::string, int64_t> synced_at;
  for (const PairRuntime& p : engine.pairs) {
    current.emplace(p.config.id, p.config);
    if (p.last_sync) synced_at.emplace(p.config.id, *p.last_sync);
  }
  for (const auto& [id, _] : current) {
    const bool kept = std::any_of(next.pairs.begin(), next.pairs.end(),
                                  [&](const PairConfig& p) { return p.id == id; });
    if (kept) continue;
    (void)forget_pair(engine.db, id);
    (void)delete_meta(engine.db, enumerated_key(id));
  }
  std::vector<PairRuntime> pairs;
  pairs.reserve(next.pairs.size());
  for (const PairConfig& config : next.pairs) {
    PairRuntime rt = new_pair_state(config);
    if (auto old = current.find(config.id); old != current.end()) {
      // A change of either path means that the synced rows describe another place, so they are
      // forgotten and last_sync stays empty. The enumerated mark is left alone.
      const bool same_place = old->second.local_path == config.local_path &&
                              old->second.remote_path == config.remote_path;
      if (same_place) {
        if (auto at = synced_at.find(config.id); at != synced_at.end()) rt.last_sync = at->second;
      } else {
        (void)forget_pair(engine.db, config.id);
      }
    }
    // Drops the entry that a new pair starts with. The loop at the end still queues the pair, so a
    // paused pair ends with one whole-pair entry and an active one with two.
    if (rt.config.paused) rt.pending.clear();
    pairs.push_back(std::move(rt));
  }
  engine.pairs = std::move(pairs);
  engine.config = std::move(next);
  engine.server_stale = true;
  // Needs the new pairs in place, since it reads their folders and sets their resolved_root.
  start_watcher(engine, watcher_tx);
  for (PairRuntime& p : engine.pairs) queue_whole_pair(p);
}

// The sizes are compared first because std::equal, given only the start of `b`, would read past a
// shorter one.
bool same_roots(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// False also when the path can't be read, so a missing folder and a file in its place count alike.
bool is_folder(const fs::path& path, platform::Follow follow) {
  Result<platform::FileAttrs> attrs = platform::stat_path(path, follow);
  return attrs && attrs->kind == platform::FileKind::Dir;
}

// The rel of a watcher path in the pair: under its configured folder, else under its
// canonical one.
std::optional<std::string> rel_in_pair(const PairRuntime& pair, const fs::path& path) {
  if (auto rel = rel_of_local_path(pair.config.local_path, path)) return rel;
  // Matches paths reported with links resolved: if local_path is a link to "real", then "real/f"
  // gives "f" only here.
  if (pair.resolved_root) return rel_of_local_path(*pair.resolved_root, path);
  return std::nullopt;
}

// Queues what a change of `rel` (not the pair folder itself) asks for.
void queue_changed_path(PairRuntime& pair, const fs::path& path, const std::string& rel,
                        const platform::ChangeEvent& event) {
  // Only the file at the top of the pair holds its rules; "sub/.zorvignore" is queued like any
  // other file. New rules can change what is ignored anywhere in the pair, so all of it is queued.
  if (rel == ".zorvignore") {
    pair.ignore = std::make_shared<const IgnoreRules>(load_ignore_file(pair.config.local_path));
    queue_whole_pair(pair);
    return;
  }
  Result<platform::FileAttrs> attrs = platform::stat_path(path, platform::Follow::No);
  const bool is_dir = attrs && attrs->kind == platform::FileKind::Dir;
  // A path that is gone may have been either: it is left out only when the rules
  // ignore it both ways.
  const bool ignored =
      attrs ? is_ignored_path(*pair.ignore, rel, is_dir)
            : is_ignored_path(*pair.ignore, rel, false) && is_ignored_path(*pair.ignore, rel, true);
  if (ignored) return;
  // A data change of "f.txt" queues file("f.txt"), its creation or renaming folder("f.txt"). A
  // folder gets a folder entry whatever the event.
  const bool content_only = !is_dir && !event.structural();
  queue_pending(pair, content_only ? PendingEntry::file(rel) : PendingEntry::folder(rel));
}

}  // namespace

void handle_command(Engine& engine, const EngineCommand& command,
                    const runtime::Sender<WatcherResult>& watcher_tx) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::SyncNow>) {
          engine.server_stale = true;
          for (PairRuntime& p : engine.pairs) queue_whole_pair(p);
        } else if constexpr (std::is_same_v<C, command::SetPaused>) {
          engine.config.paused = c.paused;
          // Only a resume marks the server stale, and neither direction queues anything.
          if (!c.paused) engine.server_stale = true;
        } else if constexpr (std::is_same_v<C, command::ConfirmDeletes>) {
          answer_deletes(engine, c.pair_id, &PairRuntime::confirm_deletes);
        } else if constexpr (std::is_same_v<C, command::RestoreDeletes>) {
          answer_deletes(engine, c.pair_id, &PairRuntime::restore_deletes);
        } else if constexpr (std::is_same_v<C, command::Configure>) {
          configure(engine, c.config, watcher_tx);
        }
        // Stop ends the run loop, which looks for it itself.
      },
      command);
  // Published before the hook runs, so that a test woken by on_command finds the new status.
  publish_status(engine);
  if (engine.options.on_command) engine.options.on_command();
}

std::vector<fs::path> watch_roots(const std::vector<PairRuntime>& pairs) {
  std::vector<fs::path> roots;
  roots.reserve(pairs.size());
  for (const PairRuntime& p : pairs) roots.push_back(p.config.local_path);
  return roots;
}

platform::WatchCallback watcher_callback(runtime::Sender<WatcherResult> watcher_tx) {
  // The loop offers the same batch again, so it relies on try_send leaving `result` whole when the
  // channel is full. Any other outcome ends it.
  return [tx = std::move(watcher_tx)](WatcherResult result, const std::stop_token& stop) mutable {
    // Polls while the channel is full rather than blocking in the channel, so that a
    // watcher being stopped (which waits for this callback) is never kept waiting.
    while (tx.try_send(std::move(result)) == runtime::SendStatus::full) {
      if (stop.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
}

void start_watcher(Engine& engine, const runtime::Sender<WatcherResult>& watcher_tx) {
  // Done before the early return, because configure may have replaced the pairs while their
  // folders stayed the same.
  for (PairRuntime& p : engine.pairs) p.resolved_root = resolve_root(p.config.local_path);
  std::vector<fs::path> roots = watch_roots(engine.pairs);
  if (engine.watcher && same_roots(roots, engine.watched_roots)) return;
  // The old watcher ends before the new one starts, so the two never feed the channel together. If
  // creation fails there is none, and the next call tries again.
  engine.watcher.reset();

  auto watcher =
      platform::FolderWatcher::create(engine.options.watch_debounce, watcher_callback(watcher_tx));
  if (!watcher) {
    record_activity(engine, "", "", "error",
                    "Can't watch folders for changes: " + watcher.error().text());
    return;
  }
  for (const fs::path& root : roots) {
    // A folder that fails stays in watched_roots, so an unchanged list does not restart the
    // watcher; watch_again_if_lost picks the folder up later.
    if (Result<void> r = (*watcher)->watch(root); !r) {
      record_activity(engine, "", "", "error",
                      "Can't watch " + root.string() + ": " + r.error().text());
    }
  }
  engine.watcher = std::move(*watcher);
  engine.watched_roots = std::move(roots);
}

bool watch_again_if_lost(Engine& engine, PairRuntime& pair) {
  if (!engine.watcher || engine.watcher->watching(pair.config.local_path)) return false;
  if (Result<void> r = engine.watcher->watch(pair.config.local_path); !r) {
    engine_log().debug("couldn't watch {} again: {}", pair.config.local_path.string(),
                       r.error().text());
    return false;
  }
  // The folder may have come back as a link to another place.
  pair.resolved_root = resolve_root(pair.config.local_path);
  queue_whole_pair(pair);
  return true;
}

void handle_local_events(Engine& engine, const WatcherResult& result) {
  if (std::holds_alternative<std::vector<Error>>(result)) {
    // Errors don't tell which paths changed, so every pair is queued whole.
    for (PairRuntime& p : engine.pairs) queue_whole_pair(p);
    return;
  }
  for (const platform::ChangeEvent& event : std::get<std::vector<platform::ChangeEvent>>(result)) {
    for (const fs::path& path : event.paths) {
      // Goes on after a match, since pair folders can nest and a path then belongs to several
      // pairs.
      for (PairRuntime& pair : engine.pairs) {
        std::optional<std::string> rel = rel_in_pair(pair, path);
        if (!rel) continue;
        if (rel->empty()) {
          // The pair folder itself changed: it may be gone.
          if (!is_folder(pair.config.local_path, platform::Follow::Yes)) {
            pair.hold = Hold::local_missing();
          }
          queue_whole_pair(pair);
        } else if (event.rescan) {
          queue_whole_pair(pair);
        } else {
          queue_changed_path(pair, path, *rel, event);
        }
      }
    }
  }
}

}  // namespace zorv::engine
