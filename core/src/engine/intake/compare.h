// The comparison of one pair pass: for the pass's work list, the last synced state
// (table base), the local items and the mirror of the server tree (table remote),
// with the content hashes of local files that may have changed.
//
// It follows synced items that moved into or out of the work list (by local file
// identity, by server item id, and by the mirror's path of each synced item), leaves
// out whatever the pair's ignore rules exclude in the pass, and sets files still
// being written, or that cannot be read, aside for a later pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/engine.h"
#include "engine/intake/work_list.h"
#include "ignore/ignore_rules.h"
#include "localfs/busy.h"
#include "localfs/scan.h"
#include "model/config.h"
#include "model/error.h"
#include "model/rows.h"
#include "runtime/asio.h"
#include "runtime/clock.h"

namespace zorv::engine {

// A file that waits for a later pass.
struct DeferredItem {
  std::string rel;
  std::optional<runtime::Millis> retry;  // none: the waiting list's back-off decides
  std::string reason;
  bool operator==(const DeferredItem&) const = default;
};

// Positions in one list of items, by their rels: an open-addressed table of positions
// that holds no rel of its own (a look-up compares with the list's items), so that it
// stays valid while the list is moved or grows, as long as no item changes position.
class RelIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position of the item with this rel in `items` (which the index was built over).
  template <class List>
  std::size_t find(const List& items, std::string_view rel) const {
    if (slots_.empty()) return npos;
    const std::size_t h = hash_of(rel);
    for (std::size_t s = h & mask(); slots_[s].pos != 0; s = (s + 1) & mask()) {
      const Slot& slot = slots_[s];
      if (slot.hash == static_cast<uint32_t>(h) && items[slot.pos - 1].rel == rel)
        return slot.pos - 1;
    }
    return npos;
  }
  // Adds the item at `pos`; its rel must not be in the index yet.
  void add(std::string_view rel, std::size_t pos);
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    uint32_t pos = 0;  // the position plus one; 0: empty
    uint32_t hash = 0;
  };
  static std::size_t hash_of(std::string_view rel) { return std::hash<std::string_view>{}(rel); }
  std::size_t mask() const { return slots_.size() - 1; }
  void place(Slot slot);

  std::vector<Slot> slots_;  // a power of two, at most half full
  std::size_t size_ = 0;
};

// The comparison's result, owned by the pair pass for its whole run. The lists are in
// no particular order; deferred rels are in none of them. It moves but is never copied
// (its indexes hold positions in its own lists).
struct PassContext {
  PassContext() = default;
  PassContext(PassContext&&) = default;
  PassContext& operator=(PassContext&&) = default;
  PassContext(const PassContext&) = delete;
  PassContext& operator=(const PassContext&) = delete;

  std::vector<BaseRow> base_rows;
  std::vector<LocalEntry> local_entries;  // hashes filled in where read or cached
  std::vector<RemoteRow> remote_entries;  // rels under the pair's server folder
  std::vector<DeferredItem> deferred;     // in the order they were found
  // Folders that couldn't be listed: nothing at or under them is in the lists, so that
  // what can't be seen is never taken as deleted.
  std::vector<UnlistedFolder> unlisted;
  // Synced items renamed here to an ignored name (the same identity beside them): the
  // pass leaves them, and all under them, alone.
  std::vector<std::string> renamed_to_ignored;
  RelIndex local_index;
  RelIndex base_index;
};

// The base row or local entry with exactly this rel, or nullptr.
const BaseRow* find_base_row(const PassContext& ctx, std::string_view rel);
const LocalEntry* find_local_entry(const PassContext& ctx, std::string_view rel);
// The rels the comparison set aside, deferred files and unlisted folders: the planner
// plans nothing for them and keeps the folders that hold them.
std::vector<std::string> deferred_rels(const PassContext& ctx);

// "can't read this folder: {reason}"
std::string unlisted_problem(const UnlistedFolder& folder);

// A file written less than this long ago is not read in this pass (the one age rule of
// localfs/busy.h: a time in the future does not count as recent).
inline constexpr int64_t kSettleMs = kRecentWriteMs;
// A deferred file is looked at again when its last write is this old.
inline constexpr int64_t kRetryPointMs = 1150;
// A file on the waiting list for longer than this is read whatever its age.
inline constexpr runtime::Millis kWaitingLimit{60'000};
// The back-off of a file that stays busy past the waiting limit: 5 s, doubling, at most
// 60 s; it is read at most once per period.
inline constexpr runtime::Millis kFirstBusyBackoff{5'000};
inline constexpr runtime::Millis kLongestBusyBackoff{60'000};
inline runtime::Millis next_busy_backoff(runtime::Millis last) {
  return last.count() == 0 ? kFirstBusyBackoff : std::min(last * 2, kLongestBusyBackoff);
}
// How often one comparison may widen the work list.
inline constexpr int kWorkListExtensions = 3;
inline constexpr std::string_view kCantRead = "can't read the file right now";

// What the comparison does with items exactly as synced on all three sides (see
// scan_and_compare).
enum class InSyncItems { Kept, LeftOut };

// Files hashed at once: the processor count, at most 4; 2 when the system reports 0.
std::size_t hashing_width(unsigned processors);

// Compares the work list of `pair`. The work list may come back wider (the entries of
// moved items are added). With `hashing` off no file is read and nothing is deferred.
// With `LeftOut`, a folder entry leaves out of the lists each item that is exactly as
// synced (a base row without a conflict, the same local item by kind, size and time,
// the same server item by kind, id and etag) inside a folder left out too, or the pair
// folder: the planner plans nothing for such items and nothing it plans for others
// depends on them, so a pass over a large tree holds only what changed. When a name kept
// differs from one left out only in letter case, all are kept.
// A folder that can't be listed (or that hides whether a file of the work list is
// there) is left out whole, itself and everything under it, on all three sides.
// Fails with the error of a listing of the base table, the local folder or the mirror,
// of dropping newly ignored base rows, of a hashing task that crashed or was
// cancelled, or with `Interrupted` when a command is waiting after a hashed file.
//
// Runs on the run loop's task; `work` belongs to the caller, who awaits the call.
// Files are hashed on the runtime's blocking pool (engine.runtime must be set).
runtime::Task<Result<PassContext>> scan_and_compare(Engine& engine, PairConfig pair,
                                                    std::shared_ptr<const IgnoreRules> rules,
                                                    std::vector<PendingEntry>& work, bool hashing,
                                                    InSyncItems in_sync = InSyncItems::Kept);

}  // namespace zorv::engine
