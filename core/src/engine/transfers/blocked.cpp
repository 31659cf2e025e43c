/*
 * Keeps the engine's memory of failures that no retry can mend, keyed by pair id and relative
 * path. An error is first classified into a problem text or nothing; a blocked item is then stored
 * with a text describing both of its sides at that moment. Later passes build the same text afresh
 * and compare: equal means the planned action is dropped, different means the item is forgotten
 * and may run again.
 */
#include "engine/transfers/blocked.h"

#include <algorithm>
#include <cerrno>

#include "api/api_error.h"
#include "engine/base/status.h"
#include "engine/intake/work_list.h"
#include "engine/transfers/download.h"
#include "localfs/ops.h"
#include "model/rel.h"
#include "platform/fs.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

namespace {

// The detail of blocked_by_link_error.
struct BlockedByLink {};

constexpr std::string_view kNameTooLong = "the name is too long for this computer's file system";
constexpr std::string_view kLinkInTheWay =
    "a link or special file here stands where the server has a file";

// The code may sit on the error itself or inside the API error it carries. With neither, the empty
// code returned matches none of the errc values it is compared with.
std::error_code os_code_of(const Error& error) {
  if (std::error_code code = error.os_code()) return code;
  const api::ApiError* a = api::api_error(error);
  return a != nullptr ? a->os : std::error_code();
}

// A negative clock reading is stored as 0.
int64_t wall_now(const Engine& engine) { return std::max<int64_t>(engine.clock().wall_ms(), 0); }

}  // namespace

// Only status 400 counts among the HTTP replies: a 404 or 500 without one of the OS codes above
// gives nothing, so it stays retryable.
std::optional<std::string> unmendable_reason(const Error& error) {
  if (error.find<BlockedByLink>() != nullptr) return std::string(kLinkInTheWay);
  const std::error_code code = os_code_of(error);
  if (code == std::errc::filename_too_long) return std::string(kNameTooLong);
  // A link where a file is opened without following links.
  if (code == std::errc::too_many_symbolic_link_levels) return std::string(kLinkInTheWay);
  const api::ApiError* a = api::api_error(error);
  if (a != nullptr && a->kind == api::ApiError::Kind::Http && a->status == 400) return a->text();
  return std::nullopt;
}

Error blocked_by_link_error() {
  return Error::with_detail(std::string(kLinkInTheWay), BlockedByLink{});
}

bool link_in_the_way(const std::filesystem::path& target) {
  // A failed stat, as when nothing is there, counts as nothing in the way, and so does a folder.
  Result<platform::FileAttrs> there = platform::stat_path(target, platform::Follow::No);
  return there && there->kind != platform::FileKind::File && there->kind != platform::FileKind::Dir;
}

// The text is only ever compared for equality. An item with id f1 and etag e2 and no local file
// gives "f1 e2 | "; a missing side leaves its half empty, so a file that appears or vanishes
// changes the text too.
std::string item_state(Engine& engine, const PairConfig& pair, std::string_view rel) {
  std::string state;
  if (std::optional<Entry> row = remote_by_path(engine.db, remote_path_of(pair.remote_path, rel))) {
    state = row->id + " " + row->etag;
  }
  state += " | ";
  std::optional<std::filesystem::path> path = local_path(pair.local_path, rel);
  Result<platform::FileAttrs> attrs =
      path ? platform::stat_path(*path, platform::Follow::No) : fail("not a local path");
  if (attrs) {
    state += std::to_string(static_cast<int>(attrs->kind)) + " " + std::to_string(attrs->size) +
             " " + std::to_string(attrs->mtime_ms);
  }
  return state;
}

void block_item(Engine& engine, std::string_view pair_id, const PlannedAction& action,
                const Error& error, std::string reason) {
  const std::string rel(action_path(action));
  const PairRuntime* pair = nullptr;
  for (const PairRuntime& p : engine.pairs) {
    if (p.config.id == pair_id) pair = &p;
  }
  if (pair == nullptr) return;
  if (action.tag() == ActionTag::Download) {
    if (std::optional<platform::PathBelow> part = part_path(pair->config.local_path, rel)) {
      remove_part_file(*part);
    }
  }
  const WaitKey key(pair_id, rel);
  engine.waiting.erase(key);
  // Read before the assignment below, which creates the entry. An item that fails again gets a
  // fresh reason and state but no second line in the activity list.
  const bool known = engine.blocked.contains(key);
  engine.blocked[key] = BlockedItem{reason, item_state(engine, pair->config, rel)};
  (void)set_problem(engine.db, pair_id, rel, reason, wall_now(engine));
  if (!known) record_activity(engine, pair_id, rel, "error", error.text());
}

void hold_back_blocked(Engine& engine, const PairConfig& pair,
                       const std::vector<PendingEntry>& work, std::vector<PlannedAction>& actions) {
  std::erase_if(actions, [&](const PlannedAction& a) {
    if (a.tag() == ActionTag::Problem || a.tag() == ActionTag::DeletesHold) return false;
    auto it = engine.blocked.find(WaitKey(pair.id, std::string(action_path(a))));
    if (it == engine.blocked.end()) return false;
    if (it->second.state == item_state(engine, pair, it->first.second)) return true;
    engine.blocked.erase(it);  // something changed: it is tried again
    return false;
  });
  // An action dropped above also leaves its item without one here, but that item's state still
  // matches, so its entry stays. Forgotten are just those that changed and have nothing planned.
  std::erase_if(engine.blocked, [&](const auto& item) {
    const auto& [key, blocked] = item;
    // Entries of other pairs, or outside this work list, are left alone: the plan at hand says
    // nothing about them.
    if (key.first != pair.id || !work_covers(work, key.second)) return false;
    return std::none_of(actions.begin(), actions.end(),
                        [&](const PlannedAction& a) { return action_path(a) == key.second; }) &&
           blocked.state != item_state(engine, pair, key.second);
  });
}

std::vector<std::pair<std::string, std::string>> blocked_problems(const Engine& engine,
                                                                  std::string_view pair_id,
                                                                  const PendingEntry& entry) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, blocked] : engine.blocked) {
    if (key.first == pair_id && entry_covers(entry, key.second)) {
      out.emplace_back(key.second, blocked.reason);
    }
  }
  return out;
}

}  // namespace zorv::engine
