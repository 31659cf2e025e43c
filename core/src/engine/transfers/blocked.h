// Items that can never sync as they are: a name too long for this computer's file
// system, a link or special file standing where the server has a file, a request the
// server refuses as malformed (HTTP 400). Trying again changes nothing, so after the
// first attempt such an item is a problem of its pair, no transfer of it is repeated
// until something about it changes (here or on the server), and no temporary file of
// it is left behind.
//
// The engine remembers them in `blocked`, with what the item looked like when it failed;
// the memory lives as long as the engine (after a restart an item is tried once more).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/engine.h"
#include "engine/records.h"
#include "model/error.h"
#include "planner/action.h"

namespace zorv::engine {

// Why no retry can mend the failure, as the item's problem text; nothing when one may.
std::optional<std::string> unmendable_reason(const Error& error);

// The error of an item that a link or special file stands in the way of.
Error blocked_by_link_error();

// Whether a link or special file stands at `target` (a link is not followed). The scan
// skips such items, so the plan may bring a file to where one stands: nothing is
// downloaded for a place that can't take it.
bool link_in_the_way(const std::filesystem::path& target);

// What the item at `rel` looks like on both sides now: its mirror row's id and etag, and
// what is at its local path (kind, size, time; a link is not followed).
std::string item_state(Engine& engine, const PairConfig& pair, std::string_view rel);

// The item failed for good: it is remembered with its state, its problem is written, its
// retry dropped, its temporary download files removed, and the error recorded once.
void block_item(Engine& engine, std::string_view pair_id, const PlannedAction& action,
                const Error& error, std::string reason);

// Takes out of a pass's plan the actions of blocked items that are as they were when they
// failed; forgets the blocked items of the work list that changed since or plan nothing.
void hold_back_blocked(Engine& engine, const PairConfig& pair,
                       const std::vector<PendingEntry>& work, std::vector<PlannedAction>& actions);

// The (rel, reason) problems of the pair's blocked items that `entry` covers.
std::vector<std::pair<std::string, std::string>> blocked_problems(const Engine& engine,
                                                                  std::string_view pair_id,
                                                                  const PendingEntry& entry);

}  // namespace zorv::engine
