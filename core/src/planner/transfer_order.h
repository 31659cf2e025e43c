// The order in which a pass's transfers run: the planner's order, then for the run of
// transfers the order the user chose.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/config.h"
#include "model/rows.h"
#include "planner/action.h"

namespace zorv {

// A transfer's sort key: modification time (ms since 1970) and size in bytes.
struct TimeAndSize {
  int64_t mtime = 0;
  uint64_t size = 0;
  bool operator==(const TimeAndSize&) const = default;
};

struct ServerTimesHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The (mtime, size) the server reported for each server item id of the pass.
using ServerTimes = std::unordered_map<std::string, TimeAndSize, ServerTimesHash, std::equal_to<>>;
// The pass's local scan entry at a rel, or null when the scan has none.
using LocalLookup = std::function<const LocalEntry*(std::string_view rel)>;

// The server times of a pass's remote rows (a later row replaces an earlier one).
ServerTimes server_times_of(std::span<const RemoteRow> remote);

// The key of an action: an upload from its local entry, a download from the server
// times of its item, a compare or merge from the local entry and else the server
// times; (0, 0) for any other action and for one found nowhere.
TimeAndSize action_time_and_size(const LocalLookup& local, const ServerTimes& server,
                                 const PlannedAction& action);

// Re-orders, stably, the first run of consecutive transfers of a list in planner
// order: "newest" by mtime descending, "smallest" by size ascending; "path" keeps
// the list as it is. Actions before and after the run keep their places.
void sort_planned_transfers(std::vector<PlannedAction>& actions, TransferOrder order,
                            const LocalLookup& local, const ServerTimes& server);

}  // namespace zorv
