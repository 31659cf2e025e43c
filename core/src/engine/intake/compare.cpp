#include "engine/intake/compare.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "engine/base/log.h"
#include "engine/base/record_batch.h"
#include "engine/base/status.h"
#include "localfs/hash.h"
#include "localfs/identity.h"
#include "localfs/scan.h"
#include "model/rel.h"
#include "model/text.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "runtime/blocking.h"
#include "runtime/join_set.h"
#include "runtime/semaphore.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

namespace fs = std::filesystem;
using runtime::Millis;
using runtime::Task;

namespace {

// One view of the work list: items with distinct rels (an item put at a rel already
// there replaces the earlier one), in the order they were put. The index holds their
// positions, so it stays valid while the list grows, and `take` hands the list and its
// index on as they are when it leaves nothing out.
template <class T>
class RelView {
 public:
  void put(T&& item) {
    if (const std::size_t i = index_.find(items_, item.rel); i != RelIndex::npos) {
      if (!live_[i]) ++live_count_;
      items_[i] = std::move(item);
      live_[i] = true;
      return;
    }
    items_.push_back(std::move(item));
    live_.push_back(true);
    ++live_count_;
    index_.add(items_.back().rel, items_.size() - 1);
  }

  T* find(std::string_view rel) {
    const std::size_t i = index_.find(items_, rel);
    return i == RelIndex::npos || !live_[i] ? nullptr : &items_[i];
  }
  std::size_t size() const { return live_count_; }
  // Positions run from 0 to `end()`; an item left out keeps its position until `take`.
  std::size_t end() const { return items_.size(); }
  std::size_t position(std::string_view rel) const { return index_.find(items_, rel); }
  // The item at a position, when it is still in the view; nullptr for npos.
  T* live_at(std::size_t i) { return i == RelIndex::npos || !live_[i] ? nullptr : &items_[i]; }
  // Room for about `n` more items (a guess a little over n); the room grows at least
  // twofold, as the list's own growth would.
  void reserve_more(std::size_t n) {
    const std::size_t want = items_.size() + n + n / 8;
    if (want > items_.capacity()) items_.reserve(std::max(want, items_.capacity() * 2));
  }

  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (live_[i]) f(items_[i]);
    }
  }
  template <class F>
  void for_each_at(F&& f) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (live_[i]) f(i, items_[i]);
    }
  }
  // Leaves the items at these positions out.
  void erase_at(const std::vector<std::size_t>& positions) {
    for (std::size_t i : positions) {
      if (live_[i]) --live_count_;
      live_[i] = false;
    }
  }
  // Leaves the items `pred` accepts out; they stay in place (their rels may still be
  // viewed) until `take`.
  template <class F>
  void erase_if(F&& pred) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (live_[i] && pred(items_[i])) {
        live_[i] = false;
        --live_count_;
      }
    }
  }

  // The items whose rel `keep` accepts, in the order they were put, and empties the
  // view; `index`, when given, becomes the index of that list.
  template <class Keep>
  std::vector<T> take(Keep&& keep, RelIndex* index = nullptr) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!live_[i] || !keep(std::string_view(items_[i].rel))) continue;
      if (kept != i) items_[kept] = std::move(items_[i]);
      ++kept;
    }
    const bool moved = kept != items_.size();
    items_.resize(kept);
    if (index != nullptr) {
      *index = moved ? RelIndex{} : std::move(index_);
      if (moved) {
        for (std::size_t i = 0; i < items_.size(); ++i) index->add(items_[i].rel, i);
      }
    }
    index_ = RelIndex{};
    live_.clear();
    live_count_ = 0;
    return std::exchange(items_, {});
  }

 private:
  std::vector<T> items_;
  std::vector<bool> live_;
  std::size_t live_count_ = 0;
  RelIndex index_;
};

// A position in another view, kept in 4 bytes: there are many.
using Link = uint32_t;
constexpr Link kNoLink = UINT32_MAX;
inline Link link_of(std::size_t pos) {
  return pos == RelIndex::npos ? kNoLink : static_cast<Link>(pos);
}
inline std::size_t at(Link link) { return link == kNoLink ? RelIndex::npos : link; }

// The three views of the work list, each item linked to the base row at its rel (and
// each base row to its mirror row): the rels are looked up once, after the reads.
struct Views {
  RelView<BaseRow> base;
  RelView<LocalEntry> local;
  RelView<RemoteRow> remote;
  std::vector<Link> base_of_local, base_of_remote, remote_of_base;

  void link() {
    auto link_to_base = [this](auto& view, std::vector<Link>& out) {
      out.assign(view.end(), kNoLink);
      view.for_each_at(
          [&](std::size_t i, const auto& item) { out[i] = link_of(base.position(item.rel)); });
    };
    link_to_base(local, base_of_local);
    link_to_base(remote, base_of_remote);
    remote_of_base.assign(base.end(), kNoLink);
    for (std::size_t i = 0; i < base_of_remote.size(); ++i) {
      if (base_of_remote[i] != kNoLink) remote_of_base[base_of_remote[i]] = static_cast<Link>(i);
    }
  }
};

RemoteRow remote_row_of(std::string rel, const Entry& e) {
  return RemoteRow{std::move(rel), e.id, e.kind, e.size, e.mtime, e.etag, e.hash};
}

PendingEntry entry_for(std::string rel, EntryKind kind) {
  return kind == EntryKind::Dir ? PendingEntry::folder(std::move(rel))
                                : PendingEntry::file(std::move(rel));
}

// The entries of synced items that moved into or out of the work list: local items
// known by their identity, server items known by their id, and synced items whose
// mirror row now lies elsewhere in the pair. Fills in the identity of every local
// item without a base row.
std::vector<PendingEntry> follow_moves(StateDb& db, const PairConfig& pair,
                                       const std::vector<PendingEntry>& work, Views& v) {
  std::vector<PendingEntry> extra;
  auto add = [&](const std::string& rel, EntryKind kind) {
    if (!work_covers(work, rel)) extra.push_back(entry_for(rel, kind));
  };
  // A pair without any synced row (its first sync) has nothing that could have moved:
  // one query spares one per unsynced item.
  const bool any_synced = has_base_rows(db, pair.id);
  v.local.for_each_at([&](std::size_t i, LocalEntry& local) {
    if (v.base.live_at(at(v.base_of_local[i])) != nullptr) return;
    std::optional<fs::path> path = local_path(pair.local_path, local.rel);
    std::optional<FileIdentity> identity = path ? file_identity(*path) : std::nullopt;
    if (!identity) return;
    local.file_id = identity->text();
    if (!any_synced) return;
    if (auto b = base_row_by_file(db, pair.id, *local.file_id)) add(b->rel, b->kind);
  });
  if (!any_synced) return extra;

  // A server item synced at its own rel has not moved. Any other synced one is found by
  // its id; when that row is in the view, its rel is in the work list already.
  v.remote.for_each_at([&](std::size_t i, const RemoteRow& r) {
    const BaseRow* b = v.base.live_at(at(v.base_of_remote[i]));
    if (b != nullptr && b->item_id == r.id) return;
    if (auto b = base_row_by_item(db, pair.id, r.id)) add(b->rel, b->kind);
  });

  v.base.for_each_at([&](std::size_t i, const BaseRow& b) {
    // Ids are unique in the mirror: a row of this id at this rel is the item's only
    // row, so it has not moved and needs no look-up.
    const RemoteRow* here = v.remote.live_at(at(v.remote_of_base[i]));
    if (here != nullptr && here->id == b.item_id) return;
    std::optional<Entry> r = remote_by_id(db, b.item_id);
    if (!r) return;
    std::optional<std::string> now_at = rel_of_remote_path(pair.remote_path, r->path);
    if (now_at && *now_at != b.rel) add(*now_at, r->kind);
  });
  return extra;
}

// The names beside each entry's own item that equal its name ignoring letter case, here
// and in the mirror, as file entries (the one item each) the work list doesn't hold yet.
// Letter-case twins clash only when the planner sees both (and the synced one among
// them): a pass that compares one entry must see its twins too, not only a whole-folder
// pass. That holds for a folder entry as well: the watcher reports a file made here as
// the entry of its path and all under it.
std::vector<PendingEntry> case_twins(StateDb& db, const PairConfig& pair,
                                     const std::vector<PendingEntry>& work) {
  // Each folder's names by their lower-case form, read once per call.
  using Names = std::unordered_map<std::string, std::vector<std::string>>;
  std::unordered_map<std::string, Names> folders;
  auto names_in = [&](std::string_view parent) -> const Names& {
    auto [it, fresh] = folders.try_emplace(std::string(parent));
    if (!fresh) return it->second;
    std::vector<std::string> names;
    if (std::optional<fs::path> here = local_path(pair.local_path, parent)) {
      if (auto listed = platform::list_names(*here)) names = std::move(*listed);
    }
    if (auto mirrored = remote_child_names(db, remote_path_of(pair.remote_path, parent))) {
      names.insert(names.end(), mirrored->begin(), mirrored->end());
    }
    for (std::string& n : names) it->second[unicode_lower(n)].push_back(std::move(n));
    return it->second;
  };
  std::vector<PendingEntry> out;
  for (const PendingEntry& entry : work) {
    if (entry.rel.empty() || !is_safe_rel(entry.rel)) continue;
    const std::string_view parent = parent_rel(entry.rel);
    const std::string_view name = name_of_rel(entry.rel);
    const Names& names = names_in(parent);
    auto same = names.find(unicode_lower(name));
    if (same == names.end()) continue;
    for (const std::string& other : same->second) {
      if (other == name) continue;
      std::string rel = join_rel(parent, other);
      if (work_covers(work, rel) || std::any_of(out.begin(), out.end(), [&](const PendingEntry& e) {
            return e.rel == rel;
          })) {
        continue;
      }
      out.push_back(PendingEntry::file(std::move(rel)));
    }
  }
  return out;
}

// Leaves every folder that couldn't be listed out of all three views, with everything
// under it: nothing there is known to be gone, so nothing there may be acted on.
void leave_unlisted_alone(std::vector<UnlistedFolder>& unlisted, Views& v) {
  if (unlisted.empty()) return;
  std::sort(unlisted.begin(), unlisted.end(),
            [](const UnlistedFolder& a, const UnlistedFolder& b) { return a.rel < b.rel; });
  unlisted.erase(std::unique(unlisted.begin(), unlisted.end(),
                             [](const UnlistedFolder& a, const UnlistedFolder& b) {
                               return rel_in_subtree(b.rel, a.rel);
                             }),
                 unlisted.end());
  auto hidden = [&unlisted](std::string_view rel) {
    return std::any_of(unlisted.begin(), unlisted.end(),
                       [&](const UnlistedFolder& u) { return rel_in_subtree(rel, u.rel); });
  };
  v.base.erase_if([&](const BaseRow& b) { return hidden(b.rel); });
  v.local.erase_if([&](const LocalEntry& l) { return hidden(l.rel); });
  v.remote.erase_if([&](const RemoteRow& r) { return hidden(r.rel); });
}

// The ignore test of the pass, remembered per rel and kind. An item counts as ignored
// when it or a folder above it is: the scan never enters an ignored folder, so nothing
// under one may take part (a user rule is asked about the rel itself only). It keeps
// copies of the folder rels it answers for, so the rels asked about may go.
class PassIgnore {
 public:
  PassIgnore(StateDb& db, const PairConfig& pair, const IgnoreRules& rules) : rules_(rules) {
    ctx_.local_folder = pair.local_path;
    ctx_.remote_folder = pair.remote_path;
    ctx_.remote_file_at = [&db](std::string_view path) {
      std::optional<Entry> e = remote_by_path(db, path);
      return e && e->kind == EntryKind::File;
    };
  }

  bool ignored(std::string_view rel, bool is_dir) {
    const std::size_t last = rel.rfind('/');
    if (last != std::string_view::npos) {
      // Items come folder by folder: the answer for the folder above is remembered.
      const std::string_view parent = rel.substr(0, last);
      if (parent != last_parent_ || !last_parent_ignored_) {
        last_parent_ = parent;
        last_parent_ignored_ = folder_or_above_ignored(parent);
      }
      if (*last_parent_ignored_) return true;
    }
    return test(rel, is_dir, last != std::string_view::npos);
  }

 private:
  bool folder_or_above_ignored(std::string_view folder) {
    for (std::size_t slash = folder.find('/'); slash != std::string_view::npos;
         slash = folder.find('/', slash + 1)) {
      if (test(folder.substr(0, slash), true)) return true;
    }
    return test(folder, true);
  }

  // Folders are remembered here; the answers for files the caller keeps by position.
  // `kept_folder`: the folder above `rel` is known to be kept.
  bool test(std::string_view rel, bool is_dir, bool kept_folder = false) {
    auto ask = [&] {
      return kept_folder ? is_builtin_ignored_in_kept_folder(rules_, rel, is_dir, ctx_)
                         : is_builtin_ignored_in_pass(rules_, rel, is_dir, ctx_);
    };
    if (!is_dir) return ask();
    if (auto it = folders_.find(rel); it != folders_.end()) return it->second;
    const bool answer = ask();
    folders_.emplace(std::string(rel), answer);
    return answer;
  }

  const IgnoreRules& rules_;
  IgnorePassContext ctx_;
  std::map<std::string, bool, std::less<>> folders_;
  std::string last_parent_;
  std::optional<bool> last_parent_ignored_;
};

// Local entries handed from the scan on the blocking pool to the merge on the engine's
// thread, a chunk at a time. The scan waits while a few chunks are unread, so that the
// two hold only those between them; the merge, which must not give the engine's thread
// up while it reads the tables, waits for the next chunk on the thread itself.
class EntryHandoff {
 public:
  // Scan side: one entry, then finish() once after the last.
  void put(LocalEntry&& e) {
    filling_.push_back(std::move(e));
    if (filling_.size() == kChunk) hand_over();
  }
  void finish() {
    hand_over();
    std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  }

  // Merge side: the next entry, or nullptr after the last. It stays valid until take().
  LocalEntry* peek() {
    if (pos_ < reading_.size()) return &reading_[pos_];
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !chunks_.empty() || done_; });
    if (chunks_.empty()) return nullptr;
    reading_ = std::move(chunks_.front());
    chunks_.pop_front();
    pos_ = 0;
    changed_.notify_all();
    return &reading_[pos_];
  }
  LocalEntry take() { return std::move(reading_[pos_++]); }
  // The merge reads no further: the scan's later entries are dropped and it never waits.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    chunks_.clear();
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t kChunk = 512;
  static constexpr std::size_t kChunksAhead = 8;

  void hand_over() {
    if (filling_.empty()) return;
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return chunks_.size() < kChunksAhead || stopped_; });
    if (!stopped_) chunks_.push_back(std::exchange(filling_, {}));
    filling_.clear();
    changed_.notify_all();
  }

  std::vector<LocalEntry> filling_;  // the scan's only
  std::vector<LocalEntry> reading_;  // the merge's only
  std::size_t pos_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<LocalEntry>> chunks_;
  bool done_ = false;
  bool stopped_ = false;
};

// The rel with upper case folded as the planner folds it, hashed: two rels that are the
// same but for letter case get the same key.
uint64_t folded_key(std::string_view rel, std::string& buffer) {
  const bool ascii = std::all_of(rel.begin(), rel.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    buffer.assign(rel);
    for (char& c : buffer) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    buffer = unicode_lower(rel);
  }
  return std::hash<std::string_view>{}(buffer);
}

// Whether the three views of one rel are exactly as synced, so that the planner would
// plan nothing for it: a base row without a conflict, the same local item (kind, and for
// a file size and time), and the same server item (kind and id, and for a file etag).
bool in_sync(const BaseRow* b, const LocalEntry* l, const RemoteRow* r) {
  if (b == nullptr || l == nullptr || r == nullptr || b->rel.empty() || b->conflict_id) {
    return false;
  }
  if (r->kind != b->kind || r->id != b->item_id) return false;
  if (b->kind == EntryKind::Dir) return l->is_dir;
  return !l->is_dir && b->size >= 0 && static_cast<uint64_t>(b->size) == l->size &&
         l->mtime == b->mtime && r->etag == b->etag;
}

// What a whole-folder comparison left out of the views: items in sync whose folder is in
// sync as well. Nothing the planner looks at depends on them, except a name that differs
// from one of them only in letter case, which the keys tell.
struct LeftOut {
  bool allowed = true;
  std::vector<uint64_t> keys;  // folded_key of each rel left out
  // Folders left out, whose items may be left out too; the last asked about is kept.
  std::set<std::string, std::less<>> folders;
  std::optional<std::string> last_parent;
  bool last_parent_out = false;

  bool folder_out(std::string_view folder) {
    if (!last_parent || folder != *last_parent) {
      last_parent.emplace(folder);
      last_parent_out = folders.find(folder) != folders.end();
    }
    return last_parent_out;
  }
};

// Reads the three views of a folder entry: the scan on the blocking pool, the base and
// mirror rows here, all three in the same order, merged rel by rel. Items in sync are
// left out when `out` allows (their keys go to `out`); the rest go into the views.
// `names` is used by the scan, which has ended when this returns.
Result<void> gather_folder(StateDb& db, runtime::asio::thread_pool& pool, const PairConfig& pair,
                           const IgnoreRules& rules, PassIgnore& ignore, const PendingEntry& entry,
                           Views& v, std::vector<UnlistedFolder>& unlisted, LeftOut& out,
                           FolderNames& names) {
  ZORV_ASSIGN_OR_RETURN(BaseRowsInOrder base_rows, BaseRowsInOrder::open(db, pair.id, entry.rel));
  ZORV_ASSIGN_OR_RETURN(RemoteRowsInOrder remote_rows,
                        RemoteRowsInOrder::open(db, pair.remote_path, entry.rel));
  // A rel cut from a server path may lead out of the pair folder: it is looked up in the
  // tables only, never on disk, and the planner reports it as a problem.
  const bool on_disk = is_safe_rel(entry.rel);
  EntryHandoff local;
  // The scan fills only `local` and `unlisted`; it has ended before this step is left.
  std::future<Result<void>> scanned;
  struct ScanEnd {
    EntryHandoff& local;
    std::future<Result<void>>& scan;
    ~ScanEnd() {
      if (!scan.valid()) return;
      local.stop();
      scan.wait();
    }
  } scan_end{local, scanned};
  if (on_disk) {
    std::packaged_task<Result<void>()> scan([&pair, &entry, &rules, &local, &unlisted, &names] {
      struct Finish {
        EntryHandoff& local;
        ~Finish() { local.finish(); }
      } finish{local};
      return each_local_entry_in_order(
          pair.local_path, entry.rel, rules, [&local](LocalEntry&& l) { local.put(std::move(l)); },
          &unlisted, &names);
    });
    scanned = scan.get_future();
    // Wrapped: Asio takes a bare packaged_task for a completion token.
    runtime::asio::post(pool, [scan = std::move(scan)]() mutable { scan(); });
  } else {
    local.finish();
  }

  // The items under the entry's own folder may be left out when that folder is in sync
  // (or is the pair folder); the entry's own item when its folder is.
  if (entry.rel.empty()) out.folders.emplace();
  ZORV_ASSIGN_OR_RETURN(std::optional<BaseRow> b, base_rows.next());
  ZORV_ASSIGN_OR_RETURN(std::optional<RemoteRow> r, remote_rows.next());
  std::string buffer;
  for (;;) {
    LocalEntry* l = local.peek();
    const std::string* rel = nullptr;
    for (const std::string* side :
         {b ? &b->rel : nullptr, l ? &l->rel : nullptr, r ? &r->rel : nullptr}) {
      if (side != nullptr && (rel == nullptr || *side < *rel)) rel = side;
    }
    if (rel == nullptr) break;
    // Read only before anything of this rel is moved on.
    const std::string_view at = *rel;
    const BaseRow* base = b && b->rel == at ? &*b : nullptr;
    const LocalEntry* here = l && l->rel == at ? l : nullptr;
    const RemoteRow* server = r && r->rel == at ? &*r : nullptr;
    const bool left_out = out.allowed && in_sync(base, here, server) &&
                          (at == entry.rel || out.folder_out(parent_rel(at))) &&
                          !ignore.ignored(at, base->kind == EntryKind::Dir);
    if (left_out) {
      out.keys.push_back(folded_key(at, buffer));
      if (base->kind == EntryKind::Dir) out.folders.emplace(std::string(at));
    }
    if (here != nullptr) {
      LocalEntry taken = local.take();
      if (!left_out) v.local.put(std::move(taken));
    }
    if (base != nullptr) {
      if (!left_out) v.base.put(std::move(*b));
      ZORV_ASSIGN_OR_RETURN(b, base_rows.next());
    }
    if (server != nullptr) {
      if (!left_out) v.remote.put(std::move(*r));
      ZORV_ASSIGN_OR_RETURN(r, remote_rows.next());
    }
  }
  if (scanned.valid()) ZORV_TRY(scanned.get());
  return {};
}

// Whether an item in the views has a rel that differs from one left out only in letter
// case (or, rarely, shares its key by chance).
bool twin_left_out(Views& v, LeftOut& out) {
  if (out.keys.empty()) return false;
  std::sort(out.keys.begin(), out.keys.end());
  std::string buffer;
  bool found = false;
  auto check = [&](const auto& item) {
    found =
        found || std::binary_search(out.keys.begin(), out.keys.end(), folded_key(item.rel, buffer));
  };
  v.base.for_each(check);
  v.local.for_each(check);
  v.remote.for_each(check);
  return found;
}

// Reads the three views of every work-list entry; later reads of a rel replace
// earlier ones. With `LeftOut`, a folder entry leaves out the items in sync (see
// LeftOut), unless one of them has a letter-case twin among the items kept: then the
// work list is read again whole.
Result<void> gather(StateDb& db, runtime::asio::thread_pool& pool, const PairConfig& pair,
                    const IgnoreRules& rules, const std::vector<PendingEntry>& work,
                    InSyncItems in_sync, Views& v, std::vector<UnlistedFolder>& unlisted) {
  PassIgnore ignore(db, pair, rules);
  // The file entries of one folder (thousands, from the watcher) read it once between them.
  FolderNames names;
  for (bool leave_out : {in_sync == InSyncItems::LeftOut, false}) {
    LeftOut out;
    out.allowed = leave_out;
    for (const PendingEntry& entry : work) {
      if (entry.kind == PendingEntry::Folder) {
        ZORV_TRY(gather_folder(db, pool, pair, rules, ignore, entry, v, unlisted, out, names));
        continue;
      }
      const bool on_disk = is_safe_rel(entry.rel);
      std::optional<BaseRow> b = base_row(db, pair.id, entry.rel);
      if (on_disk) {
        if (auto l = stat_local(pair.local_path, entry.rel, rules, &names)) {
          v.local.put(std::move(*l));
        } else {
          // An item not seen here is missing only when its folders could be looked in.
          if (auto above = unlisted_folder_above(pair.local_path, entry.rel)) {
            unlisted.push_back(std::move(*above));
          }
        }
      }
      if (b) v.base.put(std::move(*b));
      const std::string server_path = remote_path_of(pair.remote_path, entry.rel);
      if (auto r = remote_by_path(db, server_path)) v.remote.put(remote_row_of(entry.rel, *r));
    }
    if (!leave_out || !twin_left_out(v, out)) break;
    v = Views{};
    unlisted.clear();
  }
  v.link();
  return {};
}

// Leaves ignored items out of all three views. Synced items that are ignored now lose
// their base rows; their server copies stay, mirror rows included.
// The answers for the files of one view, by position: -1 not asked, else 0 or 1.
using FileAnswers = std::vector<int8_t>;

// The answer for a file already asked about in an earlier view, by its position there.
std::optional<bool> asked_before(const FileAnswers& answers, std::size_t i) {
  if (i == RelIndex::npos || answers[i] < 0) return std::nullopt;
  return answers[i] != 0;
}

// Synced items gone under their own name whose identity now stands beside it under an
// ignored name: renamed to "~$report.docx" or "notes.txt.tmp", or to a name a new rule
// excludes. They left the synced set by becoming ignored, so, like items ignored in
// place, they are left alone on the server (planned as nothing, and so never deleted
// there). `names` keeps the rels asked about alive as long as `ignore`.
std::vector<std::string> renamed_to_ignored(const PairConfig& pair, PassIgnore& ignore, Views& v,
                                            std::deque<std::string>& names) {
  // Per folder, the identities of the ignored items in it, read when first needed.
  std::unordered_map<std::string, std::unordered_set<std::string>> ignored_ids;
  auto ids_in = [&](std::string_view parent) -> const std::unordered_set<std::string>& {
    auto [it, fresh] = ignored_ids.try_emplace(std::string(parent));
    if (!fresh) return it->second;
    const std::optional<fs::path> dir = local_path(pair.local_path, parent);
    Result<std::vector<std::string>> listed =
        dir ? platform::list_names(*dir) : Result<std::vector<std::string>>(fail("no folder"));
    if (!listed) return it->second;
    for (const std::string& name : *listed) {
      const fs::path path = *dir / name;
      Result<platform::FileAttrs> attrs = platform::stat_path(path, platform::Follow::No);
      if (!attrs ||
          (attrs->kind != platform::FileKind::File && attrs->kind != platform::FileKind::Dir)) {
        continue;
      }
      const std::string& rel = names.emplace_back(join_rel(parent, name));
      if (!ignore.ignored(rel, attrs->kind == platform::FileKind::Dir)) continue;
      if (std::optional<FileIdentity> id = file_identity(path)) it->second.insert(id->text());
    }
    return it->second;
  };
  std::vector<std::string> out;
  v.base.for_each_at([&](std::size_t, const BaseRow& b) {
    if (!b.file_id || b.conflict_id || b.rel.empty() || v.local.find(b.rel) != nullptr) return;
    if (ids_in(parent_rel(b.rel)).contains(*b.file_id)) out.push_back(b.rel);
  });
  if (!out.empty()) {
    engine_log().info("renamed to an ignored name: left alone on the server pair={} items={}",
                      pair.id, out.size());
  }
  return out;
}

Result<void> drop_ignored(StateDb& db, const PairConfig& pair, const IgnoreRules& rules, Views& v,
                          std::vector<std::string>& renamed) {
  PassIgnore ignore(db, pair, rules);
  std::deque<std::string> asked;  // outlives `ignore`'s answers
  // Each file's rel is asked about once, whichever views hold it.
  FileAnswers base_files(v.base.end(), -1), remote_files(v.remote.end(), -1);
  std::vector<std::string> gone;
  v.base.for_each_at([&](std::size_t i, const BaseRow& b) {
    const bool is_dir = b.kind == EntryKind::Dir;
    const bool out = ignore.ignored(b.rel, is_dir);
    if (!is_dir) base_files[i] = out ? 1 : 0;
    if (out) gone.push_back(b.rel);
  });
  if (!gone.empty()) {
    std::sort(gone.begin(), gone.end());
    const std::string* kept = nullptr;
    for (const std::string& rel : gone) {
      if (kept != nullptr && rel_in_subtree(rel, *kept)) continue;
      ZORV_TRY(delete_base_under(db, pair.id, rel));
      kept = &rel;
    }
    engine_log().info("ignored now: left alone on the server and no longer synced pair={} items={}",
                      pair.id, gone.size());
    std::unordered_set<std::string_view> dropped(gone.begin(), gone.end());
    v.base.erase_if([&](const BaseRow& b) { return dropped.contains(b.rel); });
  }
  std::vector<std::size_t> remote_out;
  v.remote.for_each_at([&](std::size_t i, const RemoteRow& r) {
    const bool is_dir = r.kind == EntryKind::Dir;
    std::optional<bool> out;
    if (!is_dir) out = asked_before(base_files, at(v.base_of_remote[i]));
    if (!out) out = ignore.ignored(r.rel, is_dir);
    if (!is_dir) remote_files[i] = *out ? 1 : 0;
    if (*out) remote_out.push_back(i);
  });
  v.remote.erase_at(remote_out);
  std::vector<std::size_t> local_out;
  v.local.for_each_at([&](std::size_t i, const LocalEntry& l) {
    std::optional<bool> out;
    if (!l.is_dir) out = asked_before(base_files, at(v.base_of_local[i]));
    if (!l.is_dir && !out) out = asked_before(remote_files, v.remote.position(l.rel));
    if (out ? *out : ignore.ignored(l.rel, l.is_dir)) local_out.push_back(i);
  });
  v.local.erase_at(local_out);
  renamed = renamed_to_ignored(pair, ignore, v, asked);
  return {};
}

struct ToHash {
  std::string rel;
  uint64_t size = 0;
  int64_t mtime = 0;
};

// The files to read: changed against their base row (or without one), settled, and
// without a cached hash of the same size and time. Cached hashes are filled in here;
// files written too recently are deferred.
std::vector<ToHash> choose_files(Engine& engine, const PairConfig& pair, Views& v,
                                 std::vector<DeferredItem>& deferred) {
  const int64_t now = std::max<int64_t>(engine.clock().wall_ms(), 0);
  const Millis mono = engine.clock().now();
  std::vector<ToHash> out;
  v.local.for_each_at([&](std::size_t i, LocalEntry& local) {
    if (local.is_dir) return;
    if (const BaseRow* base = v.base.live_at(at(v.base_of_local[i]))) {
      if (base->size >= 0 && static_cast<uint64_t>(base->size) == local.size &&
          base->mtime == local.mtime) {
        return;
      }
    }
    auto w = engine.waiting.find(WaitKey(pair.id, local.rel));
    const bool waited = w != engine.waiting.end() && mono - w->second.first_seen > kWaitingLimit;
    if (recently_written(local.mtime, now)) {
      if (!waited) {
        deferred.push_back(
            {local.rel, Millis(kRetryPointMs - (now - local.mtime)), std::string(kStillWriting)});
        return;
      }
      // Written without pause for longer than the waiting limit: read it anyway, but
      // once per back-off period, whatever wakes the passes in between.
      RetryState& busy = w->second;
      if (mono < busy.busy_until) {
        deferred.push_back({local.rel, busy.busy_until - mono, std::string(kStillWriting)});
        return;
      }
      busy.busy_backoff = next_busy_backoff(busy.busy_backoff);
      busy.busy_until = mono + busy.busy_backoff;
    }
    out.push_back({local.rel, local.size, local.mtime});
  });
  // Those with a cached hash of the same size and time need no reading: looked up many
  // at a time.
  std::vector<HashRow> asked;
  asked.reserve(out.size());
  for (const ToHash& f : out) asked.push_back({f.rel, static_cast<int64_t>(f.size), f.mtime, {}});
  std::unordered_map<std::string, std::string> cached = cached_hashes(engine.db, pair.id, asked);
  if (cached.empty()) return out;
  std::erase_if(out, [&](const ToHash& f) {
    auto it = cached.find(f.rel);
    if (it == cached.end()) return false;
    if (LocalEntry* l = v.local.find(f.rel)) l->hash = std::move(it->second);
    return true;
  });
  return out;
}

struct Hashed {
  ToHash file;
  Result<std::string> hash;
};

// Small files are hashed a group at a time, in one task on the pool: a hand-off to the
// pool and back costs more than reading a few KiB. A group ends at this many files or
// bytes; a bigger file is a group of its own.
constexpr std::size_t kMostFilesPerGroup = 64;
constexpr uint64_t kMostBytesPerGroup = 1024 * 1024;

// The groups of `files`, in their order: [begin, end) of each.
std::vector<std::pair<std::size_t, std::size_t>> hash_groups(const std::vector<ToHash>& files) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0;
  uint64_t bytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool full = i - begin == kMostFilesPerGroup || bytes + files[i].size > kMostBytesPerGroup;
    if (i > begin && full) {
      out.emplace_back(begin, i);
      begin = i;
      bytes = 0;
    }
    bytes += files[i].size;
  }
  if (begin < files.size()) out.emplace_back(begin, files.size());
  return out;
}

// Remembers the hashes of a group of files (in one statement), defers the files that
// couldn't be read, and counts them all as checked.
void take_hashed(Engine& engine, const PairConfig& pair, std::vector<Hashed>& group, Views& v,
                 std::vector<DeferredItem>& deferred, RecordBatch& batch) {
  std::vector<HashRow> rows;
  rows.reserve(group.size());
  uint64_t bytes = 0;
  for (Hashed& h : group) {
    bytes += h.file.size;
    if (!h.hash) {
      deferred.push_back({h.file.rel, std::nullopt, std::string(kCantRead)});
      continue;
    }
    if (LocalEntry* l = v.local.find(h.file.rel)) l->hash = *h.hash;
    rows.push_back({std::move(h.file.rel), static_cast<int64_t>(h.file.size), h.file.mtime,
                    std::move(*h.hash)});
  }
  if (!rows.empty()) {
    batch.open();
    Result<void> saved = save_hashes(engine.db, pair.id, rows);
    if (saved) saved = batch.recorded(rows.size());
    if (!saved) engine_log().debug("couldn't remember the hashes read: {}", saved.error().text());
  }
  const uint64_t files = group.size();
  engine.progress_tx.modify([files, bytes](std::optional<Progress>& p) {
    if (!p) return false;
    p->done += files;
    p->bytes_done += bytes;
    return true;
  });
}

// Hashes the files on the blocking pool, at most `hashing_width` groups at once, taking
// the results as they finish. Their hashes are remembered in `batch`.
Task<Result<void>> hash_files(Engine& engine, const PairConfig& pair, std::vector<ToHash> files,
                              Views& v, std::vector<DeferredItem>& deferred, RecordBatch& batch) {
  if (files.empty()) co_return Result<void>{};
  Progress start;
  start.pair = pair.id;
  start.total = files.size();
  for (const ToHash& f : files) start.bytes_total += f.size;
  start.started_at = std::max<int64_t>(engine.clock().wall_ms(), 0);
  start.phase = Phase::Checking;
  engine.progress_tx.send(std::optional<Progress>(std::move(start)));

  runtime::asio::thread_pool& pool = engine.runtime->blocking_pool();
  runtime::Semaphore slots(hashing_width(platform::processor_count()));
  runtime::JoinSet<std::vector<Hashed>> jobs(engine.runtime->executor());
  const std::vector<std::pair<std::size_t, std::size_t>> groups = hash_groups(files);
  std::size_t next = 0;
  for (;;) {
    while (next < groups.size()) {
      std::optional<runtime::Semaphore::Permit> permit = slots.try_acquire();
      if (!permit) break;
      const auto [begin, end] = groups[next++];
      std::vector<std::pair<ToHash, fs::path>> group;
      group.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        // Local entries come from the disk, so their rels are safe.
        fs::path path = *local_path(pair.local_path, files[i].rel);
        group.emplace_back(std::move(files[i]), std::move(path));
      }
      jobs.spawn([&pool, group = std::move(group),
                  permit = std::move(*permit)]() mutable -> Task<std::vector<Hashed>> {
        runtime::Semaphore::Permit held = std::move(permit);
        // The group outlives the wait (it belongs to this task); a capture by value would
        // make the lambda a temporary with a destructor inside co_await, which g++ 12
        // destroys twice.
        std::vector<Hashed> hashed = co_await runtime::run_blocking(pool, [&group] {
          std::vector<Hashed> out;
          out.reserve(group.size());
          for (auto& [file, path] : group) out.push_back(Hashed{std::move(file), hash_file(path)});
          return out;
        });
        // Given back before the results are seen, so the loop can start the next group.
        held.release();
        co_return hashed;
      });
    }
    std::optional<Result<std::vector<Hashed>>> done = co_await jobs.join_next();
    if (!done) break;
    if (!*done) co_return fail(std::move(*done).error());
    take_hashed(engine, pair, **done, v, deferred, batch);
    if (engine.command_waiting->load()) co_return fail(interrupted_error());
  }
  co_return Result<void>{};
}

// The context of the views, less the deferred rels.
PassContext build_context(Views v, std::vector<DeferredItem> deferred,
                          std::vector<UnlistedFolder> unlisted) {
  std::unordered_set<std::string_view> held;
  for (const DeferredItem& d : deferred) held.insert(d.rel);
  auto kept = [&held](std::string_view rel) { return !held.contains(rel); };
  PassContext ctx;
  ctx.base_rows = v.base.take(kept, &ctx.base_index);
  ctx.local_entries = v.local.take(kept, &ctx.local_index);
  ctx.remote_entries = v.remote.take(kept);
  ctx.deferred = std::move(deferred);
  ctx.unlisted = std::move(unlisted);
  return ctx;
}

template <class T>
const T* find_in(const std::vector<T>& items, const RelIndex& index, std::string_view rel) {
  const std::size_t i = index.find(items, rel);
  return i == RelIndex::npos ? nullptr : &items[i];
}

}  // namespace

void RelIndex::add(std::string_view rel, std::size_t pos) {
  if ((size_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, slots_.size() * 2)));
    for (const Slot& slot : old) {
      if (slot.pos != 0) place(slot);
    }
  }
  place(Slot{static_cast<uint32_t>(pos + 1), static_cast<uint32_t>(hash_of(rel))});
  ++size_;
}

void RelIndex::place(Slot slot) {
  std::size_t s = slot.hash & mask();
  while (slots_[s].pos != 0) s = (s + 1) & mask();
  slots_[s] = slot;
}

const BaseRow* find_base_row(const PassContext& ctx, std::string_view rel) {
  return find_in(ctx.base_rows, ctx.base_index, rel);
}

const LocalEntry* find_local_entry(const PassContext& ctx, std::string_view rel) {
  return find_in(ctx.local_entries, ctx.local_index, rel);
}

std::vector<std::string> deferred_rels(const PassContext& ctx) {
  std::vector<std::string> out;
  out.reserve(ctx.deferred.size() + ctx.unlisted.size());
  for (const DeferredItem& d : ctx.deferred) out.push_back(d.rel);
  for (const UnlistedFolder& u : ctx.unlisted) out.push_back(u.rel);
  return out;
}

std::string unlisted_problem(const UnlistedFolder& folder) {
  return "can't read this folder: " + folder.error.text();
}

std::size_t hashing_width(unsigned processors) {
  if (processors == 0) return 2;
  return std::min<std::size_t>(processors, 4);
}

Task<Result<PassContext>> scan_and_compare(Engine& engine, PairConfig pair,
                                           std::shared_ptr<const IgnoreRules> rules,
                                           std::vector<PendingEntry>& work, bool hashing,
                                           InSyncItems in_sync) {
  Views v;
  std::vector<UnlistedFolder> unlisted;
  for (int widened = 0;; ++widened) {
    v = Views{};
    unlisted.clear();
    ZORV_CO_TRY(gather(engine.db, engine.runtime->blocking_pool(), pair, *rules, work, in_sync, v,
                       unlisted));
    std::vector<PendingEntry> extra = follow_moves(engine.db, pair, work, v);
    for (PendingEntry& twin : case_twins(engine.db, pair, work)) {
      if (std::find(extra.begin(), extra.end(), twin) == extra.end())
        extra.push_back(std::move(twin));
    }
    if (extra.empty() || widened == kWorkListExtensions) break;
    work.insert(work.end(), std::make_move_iterator(extra.begin()),
                std::make_move_iterator(extra.end()));
    reduce_work_list(work);
  }
  leave_unlisted_alone(unlisted, v);
  std::vector<std::string> renamed;
  ZORV_CO_TRY(drop_ignored(engine.db, pair, *rules, v, renamed));
  std::vector<DeferredItem> deferred;
  if (hashing) {
    // The hash cache is read and written in batches: inside a transaction a statement
    // takes no lock of its own, and a write needs no commit of its own. A crash loses at
    // most the hashes of the open batch, which the next pass reads again.
    RecordBatch batch(engine.db, engine.clock(), kBatchHashes, kBatchHashTime);
    batch.open();
    std::vector<ToHash> files = choose_files(engine, pair, v, deferred);
    Result<void> hashed = co_await hash_files(engine, pair, std::move(files), v, deferred, batch);
    if (Result<void> kept = batch.commit(); !kept) {
      engine_log().debug("couldn't remember the hashes read: {}", kept.error().text());
    }
    if (!hashed) co_return fail(std::move(hashed).error());
  }
  PassContext ctx = build_context(std::move(v), std::move(deferred), std::move(unlisted));
  ctx.renamed_to_ignored = std::move(renamed);
  co_return ctx;
}

}  // namespace zorv::engine
