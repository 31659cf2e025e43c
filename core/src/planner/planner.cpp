#include "planner/planner.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "model/text.h"
#include "planner/index.h"

namespace zorv {

namespace {

using A = PlannedAction;
using planner_detail::ByKey;
using planner_detail::find_in;
using planner_detail::index_by;

constexpr std::string_view kKindChanged = "changed between a file and a folder";
constexpr std::string_view kFileFolderClash =
    "a file and a folder have the same name here and on the server";
// A server name that would place the item outside the pair folder, or nowhere.
constexpr std::string_view kUnusablePath = "the server's path for it can't be used here";

bool hashes_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}

bool is_deletion(const A& a) {
  return a.tag() == ActionTag::DeleteOnServer || a.tag() == ActionTag::DeleteHere;
}

struct Views {
  ByKey<BaseRow> base_by_rel;
  ByKey<LocalEntry> local_by_rel;
  ByKey<RemoteRow> remote_by_id;
  ByKey<RemoteRow> remote_by_rel;
};

// The decided paths: a path that plans nothing maps to no action.
using Results = std::map<std::string_view, std::optional<PlannedAction>>;

// The three views of one path.
struct Item {
  std::string_view rel;
  const BaseRow* base = nullptr;
  const LocalEntry* local = nullptr;
  const RemoteRow* server = nullptr;

  std::string item_id() const { return server ? server->id : base->item_id; }
  A problem(std::string_view reason) const {
    return A::Problem{std::string(rel), std::string(reason)};
  }
  A new_upload() const { return A::Upload{std::nullopt, std::nullopt, std::string(rel)}; }
};

Item item_at(const Views& v, std::string_view rel) {
  Item it{rel, find_in(v.base_by_rel, rel), find_in(v.local_by_rel, rel), nullptr};
  if (it.base) {
    const RemoteRow* same_item = find_in(v.remote_by_id, it.base->item_id);
    if (same_item && same_item->rel == rel) it.server = same_item;
  }
  if (!it.server) it.server = find_in(v.remote_by_rel, rel);
  return it;
}

// Whether some decided path strictly inside `folder` keeps it: any result other than a
// deletion or a forget, a path that plans nothing included.
bool keeps_folder(const Results& results, std::string_view folder) {
  std::string prefix(folder);
  prefix += '/';
  for (auto it = results.lower_bound(prefix); it != results.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    if (!it->second) return true;
    ActionTag t = it->second->tag();
    if (t != ActionTag::DeleteOnServer && t != ActionTag::DeleteHere &&
        t != ActionTag::ForgetBase) {
      return true;
    }
  }
  return false;
}

// Table A: a synced folder.
std::optional<A> plan_folder(const Item& it, const PlanInput& in, const Results& results) {
  std::string rel(it.rel);
  SideChange server = compare_with_server(*it.base, it.server);
  if (it.local && !it.local->is_dir) return it.problem(kKindChanged);
  if (server == SideChange::KindChanged) return it.problem(kKindChanged);
  bool two_way = in.mode == Mode::TwoWay;
  if (it.local) {
    if (server != SideChange::Gone) return std::nullopt;
    if (!two_way || in.restore || keeps_folder(results, it.rel)) {
      return A::CreateFolderOnServer{rel};
    }
    return A::DeleteHere{rel};
  }
  if (server == SideChange::Gone) return A::ForgetBase{rel};
  if (in.restore || (two_way && keeps_folder(results, it.rel))) {
    return A::CreateFolderHere{rel, it.item_id()};
  }
  return A::DeleteOnServer{rel, it.item_id()};
}

enum class LocalSide { Gone, Unchanged, MetadataOnly, Changed, KindChanged };

LocalSide local_side_of_file(const BaseRow& b, const LocalEntry* l) {
  if (!l) return LocalSide::Gone;
  if (l->is_dir) return LocalSide::KindChanged;
  bool same_size = b.size >= 0 && static_cast<uint64_t>(b.size) == l->size;
  if (same_size && l->mtime == b.mtime) return LocalSide::Unchanged;
  if (hashes_equal(l->hash, b.hash)) return LocalSide::MetadataOnly;
  return LocalSide::Changed;
}

// Table B for a file whose local content is as synced (gone, unchanged, or changed in
// metadata only) against a server entry that is either the synced one, holds the same
// content, or changed in a way this side leaves alone.
std::optional<A> plan_settled_file(const Item& it, LocalSide local, SideChange server,
                                   const PlanInput& in) {
  std::string rel(it.rel);
  switch (local) {
    case LocalSide::Gone:
      if (in.restore) return A::Download{rel, it.item_id(), false};
      return A::DeleteOnServer{rel, it.item_id()};
    case LocalSide::Unchanged:
      if (server == SideChange::SameContent) return A::Adopt{rel, it.item_id()};
      return std::nullopt;
    default:
      return A::Adopt{rel, it.item_id()};
  }
}

// Table B, backup mode: the local side is the truth; server changes of unchanged local
// files are left alone.
std::optional<A> plan_backup_file(const Item& it, LocalSide local, SideChange server,
                                  const PlanInput& in) {
  std::string rel(it.rel);
  if (server == SideChange::Gone) {
    if (local == LocalSide::Gone) return A::ForgetBase{rel};
    return it.new_upload();
  }
  if (local != LocalSide::Changed) return plan_settled_file(it, local, server, in);
  if (hashes_equal(it.local->hash, it.server->hash)) return A::Adopt{rel, it.item_id()};
  return A::Upload{it.item_id(), std::nullopt, rel};
}

// Both sides hold content of their own: the same content is adopted, else both
// versions are kept (compared first when the server's hash is unknown).
A changed_on_both_sides(const Item& it) {
  std::string rel(it.rel);
  if (hashes_equal(it.local->hash, it.server->hash)) return A::Adopt{rel, it.item_id()};
  if (!it.server->hash) return A::CompareFirst{rel, it.item_id()};
  return A::Merge{rel, it.item_id()};
}

// A local file of other content whose time is older than the synced version's: an
// older copy put back (a restored backup), not an edit. Uploaded over the server's
// version, it would replace the newer content there without a trace.
bool older_content_put_back(const BaseRow& b, const LocalEntry& l) {
  return l.mtime < b.mtime && l.hash.has_value() && !hashes_equal(l.hash, b.hash);
}

// Table B, two-way mode.
std::optional<A> plan_two_way_file(const Item& it, LocalSide local, SideChange server,
                                   const PlanInput& in) {
  std::string rel(it.rel);
  if (server == SideChange::Gone) {
    if (local == LocalSide::Gone) return A::ForgetBase{rel};
    if (local == LocalSide::Changed || in.restore) return it.new_upload();
    return A::DeleteHere{rel};
  }
  if (server == SideChange::Changed) {
    switch (local) {
      case LocalSide::Gone:
        return A::Download{rel, it.item_id(), false};
      case LocalSide::Changed:
        return changed_on_both_sides(it);
      default:
        return A::Download{rel, it.item_id(), it.base->local_only};
    }
  }
  // Unchanged or SameContent.
  if (local != LocalSide::Changed) return plan_settled_file(it, local, server, in);
  if (older_content_put_back(*it.base, *it.local)) return changed_on_both_sides(it);
  return A::Upload{it.server->id, it.server->etag, rel};
}

// Table B: a synced file.
std::optional<A> plan_file(const Item& it, const PlanInput& in) {
  LocalSide local = local_side_of_file(*it.base, it.local);
  SideChange server = compare_with_server(*it.base, it.server);
  if (local == LocalSide::KindChanged || server == SideChange::KindChanged) {
    return it.problem(kKindChanged);
  }
  if (in.mode == Mode::Backup) return plan_backup_file(it, local, server, in);
  return plan_two_way_file(it, local, server, in);
}

// Table C: an item without a base row.
std::optional<A> plan_unsynced(const Item& it, const PlanInput& in) {
  std::string rel(it.rel);
  const LocalEntry* l = it.local;
  const RemoteRow* r = it.server;
  bool backup = in.mode == Mode::Backup;
  if (l && !r) return l->is_dir ? A{A::CreateFolderOnServer{rel}} : it.new_upload();
  if (l && r) {
    bool server_dir = r->kind == EntryKind::Dir;
    if (l->is_dir != server_dir) return it.problem(kFileFolderClash);
    if (server_dir || hashes_equal(l->hash, r->hash)) return A::Adopt{rel, r->id};
    if (backup) return A::Upload{r->id, std::nullopt, rel};
    switch (in.first_sync) {
      case FirstSync::ComputerWins:
        return A::Upload{r->id, r->etag, rel};
      case FirstSync::ServerWins:
        return A::Download{rel, r->id, true};
      case FirstSync::Merge:
        break;
    }
    if (!r->hash) return A::CompareFirst{rel, r->id};
    return A::Merge{rel, r->id};
  }
  if (!r || backup) return std::nullopt;
  if (in.name_problem) {
    if (auto reason = rel_name_problem(in.name_problem, rel)) {
      return it.problem("the name " + *reason);
    }
  }
  if (r->kind == EntryKind::Dir) return A::CreateFolderHere{rel, r->id};
  return A::Download{rel, r->id, false};
}

// Names that differ only in letter case: every path of a group but its keeper that has
// no base row gets a problem naming the keeper.
std::unordered_map<std::string_view, std::string> case_clashes(
    const std::vector<std::string_view>& paths, const Views& v) {
  std::unordered_map<std::string, std::vector<std::string_view>> groups;
  for (std::string_view p : paths) groups[unicode_lower(p)].push_back(p);  // ascending
  std::unordered_map<std::string_view, std::string> problems;
  for (auto& [lower, group] : groups) {
    if (group.size() < 2) continue;
    auto keeper = std::find_if(group.begin(), group.end(),
                               [&](std::string_view p) { return v.base_by_rel.contains(p); });
    if (keeper == group.end()) {
      keeper = std::find_if(group.begin(), group.end(),
                            [&](std::string_view p) { return v.local_by_rel.contains(p); });
    }
    if (keeper == group.end()) keeper = group.begin();
    std::string reason = "differs only in upper/lower case from \"";
    reason += name_of_rel(*keeper);
    reason += '"';
    for (std::string_view p : group) {
      if (p != *keeper && !v.base_by_rel.contains(p)) problems.insert_or_assign(p, reason);
    }
  }
  return problems;
}

// Files the planned deletions with tag `tag` remove: a synced folder counts its synced
// files.
uint64_t count_deletions(const std::vector<A>& actions, ActionTag tag, const PlanInput& in,
                         const Views& v) {
  std::vector<std::string_view> files;  // synced file rels, sorted once when needed
  bool files_ready = false;
  uint64_t count = 0;
  for (const A& a : actions) {
    if (a.tag() != tag) continue;
    const std::string_view del_rel = action_path(a);
    const BaseRow* b = find_in(v.base_by_rel, del_rel);
    if (!b || b->kind != EntryKind::Dir) {
      ++count;
      continue;
    }
    if (!files_ready) {
      files_ready = true;
      for (const BaseRow& row : in.base) {
        if (row.kind == EntryKind::File) files.push_back(row.rel);
      }
      std::sort(files.begin(), files.end());
    }
    std::string prefix = std::string(del_rel) + "/";
    auto equal = std::equal_range(files.begin(), files.end(), del_rel);
    count += static_cast<uint64_t>(equal.second - equal.first);
    for (auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix));
         it != files.end() && it->starts_with(prefix); ++it) {
      ++count;
    }
  }
  return count;
}

}  // namespace

SideChange compare_with_server(const BaseRow& base, const RemoteRow* remote) {
  if (!remote) return SideChange::Gone;
  if (remote->kind != base.kind) return SideChange::KindChanged;
  if (base.kind == EntryKind::Dir) return SideChange::Unchanged;
  if (remote->id == base.item_id && remote->etag == base.etag) return SideChange::Unchanged;
  if (hashes_equal(base.hash, remote->hash)) return SideChange::SameContent;
  return SideChange::Changed;
}

std::vector<PlannedAction> plan_pair(const PlanInput& in) {
  Views v{
      index_by(in.base, [](const BaseRow& b) -> const std::string& { return b.rel; }),
      index_by(in.local, [](const LocalEntry& l) -> const std::string& { return l.rel; }),
      index_by(in.remote, [](const RemoteRow& r) -> const std::string& { return r.id; }),
      index_by(in.remote, [](const RemoteRow& r) -> const std::string& { return r.rel; }),
  };

  std::vector<std::string_view> paths;
  paths.reserve(in.base.size() + in.local.size() + in.remote.size());
  for (const BaseRow& b : in.base) paths.push_back(b.rel);
  for (const LocalEntry& l : in.local) paths.push_back(l.rel);
  for (const RemoteRow& r : in.remote) paths.push_back(r.rel);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (!paths.empty() && paths.front().empty()) paths.erase(paths.begin());  // the pair folder

  std::unordered_map<std::string_view, std::string> clashes;
  if (in.case_insensitive) clashes = case_clashes(paths, v);

  // Held-back items plan nothing and so keep their folders.
  Results results;
  std::unordered_set<std::string_view> held;
  for (const std::string& rel : in.held_back) {
    if (rel.empty()) continue;
    held.insert(rel);
    results.emplace(rel, std::nullopt);
  }

  // Descending, so that a folder's contents are decided before the folder.
  for (auto p = paths.rbegin(); p != paths.rend(); ++p) {
    if (held.contains(*p)) continue;
    Item it = item_at(v, *p);
    std::optional<A> result;
    if (!is_safe_rel(*p)) {
      result = it.problem(kUnusablePath);
    } else if (auto clash = clashes.find(*p); clash != clashes.end()) {
      result = it.problem(clash->second);
    } else if (it.base && it.base->conflict_id) {
      // waits until the conflict is resolved
    } else if (it.base && it.base->kind == EntryKind::Dir) {
      result = plan_folder(it, in, results);
    } else if (it.base) {
      result = plan_file(it, in);
    } else {
      result = plan_unsynced(it, in);
    }
    results.insert_or_assign(*p, std::move(result));
  }

  // A deleted folder takes its contents with it.
  std::vector<std::string> deleted_folders;
  for (const auto& [rel, result] : results) {
    if (!result || !is_deletion(*result)) continue;
    const BaseRow* b = find_in(v.base_by_rel, rel);
    if (b && b->kind == EntryKind::Dir) deleted_folders.push_back(std::string(rel) + "/");
  }
  for (const std::string& prefix : deleted_folders) {
    auto first = results.lower_bound(prefix);
    auto last = first;
    while (last != results.end() && last->first.starts_with(prefix)) ++last;
    results.erase(first, last);
  }

  std::vector<A> actions;
  for (auto& [rel, result] : results) {
    if (result) actions.push_back(std::move(*result));
  }

  // Many files gone from the server at once may be a listing that lies, or a server put
  // back from an old backup, as well as a real deletion: the user decides. The pair gets
  // one hold, so server deletions wait with it.
  const uint64_t here = count_deletions(actions, ActionTag::DeleteHere, in, v);
  const uint64_t on_server = count_deletions(actions, ActionTag::DeleteOnServer, in, v);
  if (here > 0 && here + in.deletes_made_here > in.deletes_limit) {
    std::erase_if(actions, [](const A& a) { return is_deletion(a); });
    actions.push_back(A::DeletesHold{here + in.deletes_made_here, true});
  } else if (on_server > 0 && on_server + in.deletes_sent > in.deletes_limit) {
    std::erase_if(actions, [](const A& a) { return a.tag() == ActionTag::DeleteOnServer; });
    actions.push_back(A::DeletesHold{on_server + in.deletes_sent});
  }

  std::stable_sort(actions.begin(), actions.end(), compare_order);
  return actions;
}

std::optional<std::string> rel_name_problem(NameProblemFn fn, std::string_view rel) {
  if (fn == nullptr) return std::nullopt;
  for (;;) {
    const size_t slash = rel.find('/');
    if (std::optional<std::string> reason = fn(rel.substr(0, slash))) return reason;
    if (slash == std::string_view::npos) return std::nullopt;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace zorv
