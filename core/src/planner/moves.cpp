#include "planner/moves.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "model/rel.h"
#include "model/text.h"
#include "planner/index.h"

namespace zorv {

namespace {

using A = PlannedAction;
using planner_detail::ByKey;
using planner_detail::find_in;

// The lower-cased keys are owned here; the other indexes borrow the input's text.
struct Indexes {
  ByKey<LocalEntry> local_by_rel;
  ByKey<LocalEntry> local_by_identity;
  std::unordered_map<std::string, const LocalEntry*> local_names;
  ByKey<RemoteRow> remote_by_id;
  std::unordered_map<std::string, const RemoteRow*> remote_names;
  std::unordered_set<std::string_view> synced;
  bool case_insensitive = true;
  NameProblemFn name_problem = nullptr;

  explicit Indexes(const PlanInput& in)
      : case_insensitive(in.case_insensitive), name_problem(in.name_problem) {
    for (const LocalEntry& l : in.local) {
      local_by_rel.insert_or_assign(l.rel, &l);
      if (l.file_id) local_by_identity.insert_or_assign(*l.file_id, &l);
      local_names.insert_or_assign(local_name_key(l.rel), &l);
    }
    for (const RemoteRow& r : in.remote) {
      remote_by_id.insert_or_assign(r.id, &r);
      remote_names.insert_or_assign(unicode_lower(r.rel), &r);
    }
    for (const BaseRow& b : in.base) synced.insert(b.rel);
  }

  std::string local_name_key(std::string_view rel) const {
    return case_insensitive ? unicode_lower(rel) : std::string(rel);
  }
  const LocalEntry* local_named(std::string_view rel) const {
    auto it = local_names.find(local_name_key(rel));
    return it == local_names.end() ? nullptr : it->second;
  }
  // Whether a piece of the rel is a name the local file system can't hold. On Windows
  // such a name can mean another path altogether ("..\\x", "c:x"), so nothing is moved
  // there; the planner reports the server item as a problem instead.
  bool has_bad_name(std::string_view rel) const {
    return rel_name_problem(name_problem, rel).has_value();
  }
  const RemoteRow* remote_named(std::string_view rel) const {
    auto it = remote_names.find(unicode_lower(rel));
    return it == remote_names.end() ? nullptr : it->second;
  }
};

bool same_kind(const BaseRow& b, const LocalEntry& l) {
  return l.is_dir == (b.kind == EntryKind::Dir);
}

// Where a synced item is here: at its place, moved to another rel, or neither.
struct LocalPosition {
  bool at_place = false;
  const LocalEntry* moved_to = nullptr;
};

LocalPosition local_position(const BaseRow& b, const Indexes& ix) {
  if (const LocalEntry* l = find_in(ix.local_by_rel, b.rel); l && same_kind(b, *l)) {
    return {true, nullptr};
  }
  if (!b.file_id) return {};
  const LocalEntry* l = find_in(ix.local_by_identity, *b.file_id);
  if (!l || !same_kind(b, *l)) return {};
  // Another synced item lives at that rel: the identity was reused, not moved.
  if (l->rel == b.rel || ix.synced.contains(l->rel) || l->rel.empty()) return {};
  // File identities are reused too: the number a deleted file frees goes to the next new
  // file. A move keeps a file's size and time, so a file with others is a new file (or
  // one edited since it moved, which then goes up as new, nothing lost).
  if (b.kind == EntryKind::File &&
      (l->size != static_cast<uint64_t>(b.size) || l->mtime != b.mtime)) {
    return {};
  }
  return {false, l};
}

std::optional<A> move_of(const BaseRow& b, const Indexes& ix) {
  LocalPosition here = local_position(b, ix);
  const RemoteRow* r = find_in(ix.remote_by_id, b.item_id);
  if (!r || r->kind != b.kind) return std::nullopt;

  if (r->rel == b.rel) {
    if (!here.moved_to) return std::nullopt;
    const std::string& to = here.moved_to->rel;
    if (const RemoteRow* taken = ix.remote_named(to); taken && taken->id != b.item_id) {
      return std::nullopt;
    }
    return A::MoveOnServer{b.item_id, b.rel, to};
  }

  // The server moved it. Its new rel names a local place only when it stays inside
  // the pair folder and is not the folder itself.
  if (r->rel.empty() || !is_safe_rel(r->rel) || ix.has_bad_name(r->rel)) return std::nullopt;
  if (!here.at_place && !here.moved_to) return std::nullopt;
  const std::string& current = here.moved_to ? here.moved_to->rel : b.rel;
  if (current == r->rel) return std::nullopt;
  if (const LocalEntry* taken = ix.local_named(r->rel); taken && taken->rel != current) {
    return std::nullopt;
  }
  return A::MoveHere{current, r->rel};
}

struct FoundMove {
  std::string_view key;  // the base row's rel
  A action;
  bool folder = false;
};

// Moves inside a moved folder are carried by the folder's move.
bool covered_by_folder_move(const FoundMove& m, const std::vector<FoundMove>& found) {
  const auto* here = m.action.get_if<A::MoveHere>();
  std::string_view paths[] = {m.key, here ? std::string_view(here->from) : m.key,
                              action_path(m.action)};
  for (const FoundMove& f : found) {
    if (!f.folder || f.key == m.key) continue;
    // Both are non-empty: empty rels never take part in a move.
    std::string_view old_path = f.key, new_path = action_path(f.action);
    for (std::string_view p : paths) {
      if (rel_in_subtree(p, old_path) || rel_in_subtree(p, new_path)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<PlannedAction> detect_moves(const PlanInput& in) {
  std::vector<const BaseRow*> rows;
  for (const BaseRow& b : in.base) {
    if (!b.conflict_id && !b.rel.empty()) rows.push_back(&b);
  }
  if (rows.empty() || in.remote.empty()) return {};
  std::sort(rows.begin(), rows.end(),
            [](const BaseRow* a, const BaseRow* b) { return a->rel < b->rel; });

  Indexes ix(in);
  std::vector<FoundMove> found;
  for (const BaseRow* b : rows) {
    if (auto action = move_of(*b, ix)) {
      found.push_back({b->rel, std::move(*action), b->kind == EntryKind::Dir});
    }
  }

  std::vector<bool> keep(found.size());
  for (size_t i = 0; i < found.size(); ++i) keep[i] = !covered_by_folder_move(found[i], found);
  std::vector<PlannedAction> out;
  for (size_t i = 0; i < found.size(); ++i) {
    if (keep[i]) out.push_back(std::move(found[i].action));
  }
  return out;
}

}  // namespace zorv
