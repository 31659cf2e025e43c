// Between a pair's plan and its action loop: the transfers in the order the user chose,
// the question which contents the server already holds (so that those uploads become
// server-side copies), and for each action whether it runs in place or as a transfer
// job, with the job filled in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/status.h"
#include "engine/intake/compare.h"
#include "engine/transfers/transfer_job.h"
#include "model/config.h"
#include "planner/action.h"
#include "state/db.h"
#include "state/synced.h"

namespace zorv::engine {

// Uploads smaller than this are never asked about.
inline constexpr uint64_t kSmallestAskedUpload = 65'536;
// Downloads larger than this run in place, one at a time.
inline constexpr uint64_t kLargestDownloadJob = 16ull * 1024 * 1024;

// Re-orders the plan's run of transfers by `order` ("path" keeps the plan's order).
void order_transfers(std::vector<PlannedAction>& actions, TransferOrder order,
                     const PassContext& ctx);

// Replaces the engine's known_hashes with the contents, among the uploads of at least
// 64 KiB, that the server says it holds. Nothing is asked without quick transfers; any
// failed batch leaves the set empty.
runtime::Task<void> ask_known_hashes(Engine& engine, const std::vector<PlannedAction>& actions,
                                     const PassContext& ctx);

// The mirror rows and the local copy sources of the downloads that a pass is about to
// admit, read for a window of them at a time: looked up one download at a time, each
// look-up prepares a statement of its own, which took nearly half of the pass's thread
// during a download of many small files. A window reads the rows of up to 250 downloads
// in two statements.
//
// What a window holds stays true while the pass runs its transfers: the mirror rows of
// downloads change only when a transfer's result is recorded, which writes that
// transfer's own item. New copy sources do come with recorded transfers; a content that
// two downloads of one window share is therefore looked up again when each is admitted,
// so that the later one copies the earlier once that is in place, as without a window.
// The window ends before the first action that is not a transfer.
class DownloadLookahead {
 public:
  explicit DownloadLookahead(const std::vector<PlannedAction>& actions) : actions_(actions) {}

  // The mirror row of the item of the Download at `index` of the actions (nothing when
  // the mirror has none), read with the rows of the downloads after it unless its window
  // was read already. A pass asks in the order of its actions.
  std::optional<Entry> row(StateDb& db, std::size_t index);
  // The local files with the content `hash` of a download of the current window, as
  // local_with_hash gives them.
  std::vector<CopySource> copy_sources(StateDb& db, const std::string& hash) const;

 private:
  void read_window(StateDb& db, std::size_t from);

  const std::vector<PlannedAction>& actions_;
  std::size_t read_to_ = 0;  // the actions before this index are in a window read
  std::unordered_map<std::string, Entry> rows_;
  std::unordered_map<std::string, std::vector<CopySource>> sources_;
  std::unordered_set<std::string> shared_;  // contents of more than one of the window
};

// The action runs in place through the executor.
struct RunNow {};
// What becomes of one action: run in place, a job for the worker set, or a failure
// found before anything was sent.
using JobDecision = std::variant<RunNow, TransferJob, ActionError>;

// A pass gives the lookahead of its action list and the action's index there; without
// one, a download looks its rows up alone.
struct InPass {
  DownloadLookahead& ahead;
  std::size_t index = 0;
};
JobDecision job_for_action(Engine& engine, const PairConfig& pair, const PlannedAction& action,
                           const PassContext& ctx, std::optional<InPass> in_pass = std::nullopt);

}  // namespace zorv::engine
