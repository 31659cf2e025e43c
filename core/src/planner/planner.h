// The planner: turns the three views of one pair (last synced state, local scan,
// server mirror) into the ordered list of actions that bring both sides together.
// Pure: it reads no file, sends no request and writes no row.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/config.h"
#include "model/rel.h"
#include "model/rows.h"
#include "planner/action.h"

namespace zorv {

// How one side of an item compares with its base row.
enum class SideChange { Gone, Unchanged, SameContent, Changed, KindChanged };

// Why a name can't exist in the local file system, or nothing when it can.
using NameProblemFn = std::optional<std::string> (*)(std::string_view name);

// The reason the first piece of `rel` that `fn` refuses can't exist here, or none. A
// file inside a folder the local file system can't hold can't exist either.
std::optional<std::string> rel_name_problem(NameProblemFn fn, std::string_view rel);

inline constexpr uint64_t kNoDeletesLimit = std::numeric_limits<uint64_t>::max();

// What the pair pass hands the planner. The lists are borrowed and must outlive the
// call; remote rows carry their rel under the pair's server folder.
struct PlanInput {
  std::span<const BaseRow> base;
  std::span<const LocalEntry> local;
  std::span<const RemoteRow> remote;
  // Largest number of files that planned deletions may remove without a hold, on the
  // server (files deleted here) and here (files the server no longer lists) alike.
  uint64_t deletes_limit = kNoDeletesLimit;
  // Files that server deletions of this pair sent a short while ago removed: a removal
  // spread over many passes counts as one. They count toward the limit and into the
  // hold's count.
  uint64_t deletes_sent = 0;
  // The same for the deletions made here of files the server no longer lists.
  uint64_t deletes_made_here = 0;
  FirstSync first_sync = FirstSync::Merge;
  Mode mode = Mode::TwoWay;
  // Names that differ only in letter case clash.
  bool case_insensitive = true;
  // The user answered a deletes hold with "restore": items deleted here come back from
  // the server, and items the server no longer lists are uploaded again.
  bool restore = false;
  // Rels of local items the pass left out of the three views (files still being
  // written, files it couldn't read). They get no action, and a folder that holds one
  // is never deleted here: it keeps content that was never synced.
  std::span<const std::string> held_back;
  // The local file system's name rule, tested on server names before they are created
  // here. Windows' rule unless the caller picks another.
  NameProblemFn name_problem = &windows_name_problem;
};

// Server side of a base row: Gone, KindChanged, Unchanged (folders, or the same id and
// etag), SameContent (both hashes known and equal), else Changed.
SideChange compare_with_server(const BaseRow& base, const RemoteRow* remote);

// The whole planning step, in execution order. Never fails: problems are actions.
std::vector<PlannedAction> plan_pair(const PlanInput& in);

}  // namespace zorv
