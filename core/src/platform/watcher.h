// A recursive, debouncing folder watcher (watcher_linux.cpp).
//
// Each watched root is watched with every folder below it; folders that appear later
// (created, or moved in) are watched as they appear, and what they already hold by then
// is reported as created, so nothing made in the moment before their watch is missed.
// Changes are merged per path and handed over once they have settled for the debounce
// time: one batch per delivery, on the watcher's own thread. When the system lost
// events, one event with the rescan flag names every root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "model/error.h"

namespace zorv::platform {

enum class ChangeKind : uint8_t { Any, Access, Create, Modify, Remove, Other };
// What a Modify changed.
enum class ModifyKind : uint8_t { Any, Data, Metadata, Name, Other };

struct ChangeEvent {
  std::vector<std::filesystem::path> paths;  // absolute, below (or at) a watched root
  ChangeKind kind = ChangeKind::Any;
  ModifyKind modify = ModifyKind::Any;  // meaningful for Modify only
  bool rescan = false;                  // events were lost: look at the paths afresh

  // Whether the event may change which items exist (anything but access and content or
  // metadata changes): a creation, a removal, a rename, or an unknown change.
  bool structural() const;
};

// One delivery: the events that settled, or the errors the watcher met.
using WatchBatch = std::variant<std::vector<ChangeEvent>, std::vector<Error>>;

// Called on the watcher's thread for each batch. `stop` is requested once the watcher is
// being destroyed: a callback that waits (for room in a queue, say) must give up then,
// because destruction waits for the callback to return.
using WatchCallback = std::function<void(WatchBatch batch, const std::stop_token& stop)>;

class FolderWatcher {
 public:
  // Starts the watcher's thread; fails when the system gives no watch instance.
  static Result<std::unique_ptr<FolderWatcher>> create(std::chrono::milliseconds debounce,
                                                       WatchCallback callback);
  // Stops the thread and waits for it (and for a callback in progress).
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches `root` and every folder below it. Fails when `root` itself cannot be
  // watched (missing, not a folder, no permission, no watches left); a folder below it
  // that cannot be watched is left out. A root watched before is watched afresh (the
  // folder now at its path).
  Result<void> watch(const std::filesystem::path& root);
  // Whether `root` is watched: its watch still stands and is on the folder now at its
  // path. A root folder that was removed (or replaced by another) is watched no more,
  // and neither is one whose watch failed.
  bool watching(const std::filesystem::path& root) const;

  struct State;

 private:
  explicit FolderWatcher(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace zorv::platform
