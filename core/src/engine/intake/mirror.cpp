#include "engine/intake/mirror.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/changes.h"
#include "api/files.h"
#include "api/listing.h"
#include "engine/base/log.h"
#include "engine/base/status.h"
#include "model/rel.h"
#include "platform/fs.h"
#include "runtime/join_set.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

using runtime::Task;

namespace {

constexpr std::string_view kResetText =
    "Re-reading the server folders (the change history was reset)";

bool same_item(const Entry& mirrored, const Entry& e) {
  return mirrored.path == e.path && mirrored.size == e.size && mirrored.mtime == e.mtime &&
         mirrored.kind == e.kind && mirrored.etag == e.etag && mirrored.hash == e.hash;
}

bool inside_some_pair(const Engine& engine, std::string_view path) {
  for (const PairRuntime& p : engine.pairs) {
    if (rel_of_remote_path(p.config.remote_path, path)) return true;
  }
  return false;
}

bool listing_is_current(Engine& engine, const PairConfig& pair) {
  return get_meta(engine.db, enumerated_key(pair.id)) == pair.remote_path;
}

// Whether the pair has synced anything: a file row, or else any row at all.
Result<bool> synced_before(StateDb& db, const std::string& pair_id) {
  if (count_synced_files(db, pair_id) != 0) return true;
  ZORV_ASSIGN_OR_RETURN(std::vector<BaseRow> rows, base_rows_under(db, pair_id, ""));
  return !rows.empty();
}

// Whether a listed entry's path is a child of the listed folder, as a listing promises.
// Anything else is dropped: a folder that names itself, an ancestor or a folder
// elsewhere as its child would otherwise be listed again and again.
bool child_of(std::string_view dir, std::string_view path) {
  const std::string prefix = dir.ends_with('/') ? std::string(dir) : std::string(dir) + "/";
  if (!path.starts_with(prefix)) return false;
  const std::string_view name = path.substr(prefix.size());
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// One folder's listing: its own entry (from the first page) and its children, every page.
struct FolderListing {
  Entry dir;
  std::vector<Entry> children;
};

Task<Result<FolderListing>> list_one_folder(api::ApiClient api, std::string dir) {
  FolderListing out;
  std::optional<std::string> token;
  for (bool first = true;; first = false) {
    ZORV_CO_ASSIGN_OR_RETURN(api::ListPage page, co_await api::list_page(api, dir, token));
    if (first) out.dir = std::move(page.dir);
    for (Entry& e : page.entries) {
      if (child_of(dir, e.path)) out.children.push_back(std::move(e));
    }
    if (!page.next_page) break;
    if (page.next_page == token)
      co_return fail("the server's listing of " + dir + " repeats a page");
    token = std::move(page.next_page);
  }
  co_return out;
}

// Folders listed at once by a full listing: the requests of a tree of many small folders
// would otherwise follow each other.
constexpr std::size_t kFoldersListedAtOnce = 8;

// Every item of the folder tree at `top`, depth-first, the folder's own entry first. The
// folders next in that order are listed at once (their pages follow each other); what
// comes back is taken in that order, so that the entries and the error that ends the
// walk are those of one folder after the other. An error drops everything read so far.
Task<Result<std::vector<Entry>>> list_tree(Engine& engine, std::string top) {
  using Listed = std::pair<std::string, Result<FolderListing>>;
  runtime::JoinSet<Listed> running(engine.runtime->executor());
  std::unordered_map<std::string, Result<FolderListing>> listed;
  std::unordered_set<std::string> asked;  // running or listed, not yet taken
  std::vector<std::string> stack{top};
  auto ask = [&](const std::string& dir) {
    if (!asked.insert(dir).second) return;
    running.spawn([api = engine.api, dir]() -> Task<Listed> {
      co_return Listed{dir, co_await list_one_folder(api, dir)};
    });
  };
  std::vector<Entry> kept;
  bool own_folder = true;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // This folder, then those next on the stack, top first, up to the limit.
    ask(dir);
    for (auto it = stack.rbegin(); it != stack.rend() && running.size() < kFoldersListedAtOnce;
         ++it) {
      ask(*it);
    }
    while (!listed.contains(dir)) {
      std::optional<Result<Listed>> done = co_await running.join_next();
      if (!done) co_return fail("the listing of " + dir + " was never asked for");
      if (!*done) co_return fail(std::move(*done).error());
      listed.insert_or_assign(std::move((*done)->first), std::move((*done)->second));
    }
    Result<FolderListing> folder = std::move(listed.extract(dir).mapped());
    asked.erase(dir);
    if (!folder) co_return fail(std::move(folder).error());
    if (own_folder) {
      kept.push_back(std::move(folder->dir));
      own_folder = false;
    }
    for (Entry& e : folder->children) {
      if (e.kind == EntryKind::Dir) stack.push_back(e.path);
      kept.push_back(std::move(e));
    }
  }
  co_return kept;
}

// The server forgot its change history: start over with full listings.
Task<Result<void>> relist_everything(Engine& engine) {
  record_activity(engine, "", "", "info", kResetText);
  ZORV_CO_TRY(clear_remote(engine.db));
  for (const PairRuntime& p : engine.pairs) {
    ZORV_CO_TRY(delete_meta(engine.db, enumerated_key(p.config.id)));
  }
  ZORV_CO_TRY(delete_meta(engine.db, kCursorKey));
  for (PairRuntime& p : engine.pairs) p.reread_after_reset = true;
  for (std::size_t i = 0; i < engine.pairs.size(); ++i) {
    ZORV_CO_TRY(co_await read_full_listing(engine, i));
  }
  engine.server_stale = false;
  engine.online = true;
  co_return Result<void>{};
}

Result<void> apply_page(Engine& engine, const api::ChangesResponse& page) {
  for (const Entry& e : page.changes) ZORV_TRY(apply_remote_change(engine, e));
  for (const std::string& id : page.deleted) {
    ZORV_ASSIGN_OR_RETURN(std::optional<std::string> path, remove_remote_item(engine.db, id));
    if (path) {
      queue_remote_path(engine, *path, EntryKind::Dir);
    } else {
      // Not in the mirror: maybe a folder above a pair's server folder, which the feed
      // names alone when it goes with everything under it.
      engine.check_pair_folders = true;
    }
  }
  return {};
}

// Looks up the server folder of every listed pair that isn't held for it: one that is
// gone (deleted or moved through a folder above it) holds the pair as RemoteMissing, as
// when the feed names the pair's folder itself.
Task<Result<void>> check_pair_folders(Engine& engine) {
  engine.check_pair_folders = false;
  for (std::size_t i = 0; i < engine.pairs.size(); ++i) {
    const PairConfig pair = engine.pairs[i].config;
    const std::optional<Hold>& hold = engine.pairs[i].hold;
    if ((hold && hold->kind == Hold::Kind::RemoteMissing) || !listing_is_current(engine, pair))
      continue;
    ZORV_CO_ASSIGN_OR_RETURN(std::optional<Entry> found,
                             co_await api::stat_path(engine.api, pair.remote_path));
    if (found) continue;
    ZORV_CO_TRY(delete_remote_under(engine.db, pair.remote_path));
    engine.pairs[i].hold = Hold::remote_missing();
  }
  co_return Result<void>{};
}

}  // namespace

namespace {

Task<Result<void>> list_unlisted_pairs(Engine& engine) {
  for (std::size_t i = 0; i < engine.pairs.size(); ++i) {
    if (listing_is_current(engine, engine.pairs[i].config)) continue;
    ZORV_CO_TRY(co_await read_full_listing(engine, i));
  }
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> read_changes(Engine& engine) {
  ZORV_CO_TRY(co_await list_unlisted_pairs(engine));
  std::optional<std::string> cursor = get_meta(engine.db, kCursorKey);
  if (!cursor) co_return Result<void>{};
  for (;;) {
    Result<api::ChangesResponse> page = co_await api::get_changes(engine.api, *cursor);
    if (!page) {
      if (api::is_status(page.error(), 410)) co_return co_await relist_everything(engine);
      co_return fail(std::move(page).error());
    }
    ZORV_CO_TRY(apply_page(engine, *page));
    ZORV_CO_TRY(set_meta(engine.db, kCursorKey, page->cursor));
    if (!page->has_more) break;
    // More to come from where the feed already is: the server would be asked for the
    // same page for ever.
    if (page->cursor == *cursor) co_return fail("the server's change feed does not move on");
    cursor = std::move(page->cursor);
  }
  if (engine.check_pair_folders) ZORV_CO_TRY(co_await check_pair_folders(engine));
  // A pair folder the feed brought back is listed now rather than on the next read.
  ZORV_CO_TRY(co_await list_unlisted_pairs(engine));
  engine.server_stale = false;
  engine.online = true;
  co_return Result<void>{};
}

namespace {

// Writes the listing's rows into the mirror and marks the pair as listed, in one
// transaction: one commit instead of one per row, and a crash leaves either no mark or
// every row with it. The rows go many to a statement.
Result<void> mirror_listing(StateDb& db, const std::vector<Entry>& items, const std::string& key,
                            const std::string& value) {
  const bool own = !db.in_transaction();
  if (own) ZORV_TRY(db.begin());
  Result<void> written = [&]() -> Result<void> {
    ZORV_TRY(upsert_remote_rows(db, items));
    return set_meta(db, key, value);
  }();
  if (!own) return written;
  if (!written) {
    if (db.in_transaction()) (void)db.execute("ROLLBACK");
    return written;
  }
  return db.commit();
}

}  // namespace

Task<Result<void>> read_full_listing(Engine& engine, std::size_t pair_index) {
  const PairConfig pair = engine.pairs.at(pair_index).config;
  Result<platform::FileAttrs> local = platform::stat_path(pair.local_path, platform::Follow::Yes);
  if (!local || local->kind != platform::FileKind::Dir) {
    engine.pairs[pair_index].hold = Hold::local_missing();
    co_return Result<void>{};
  }
  if (listing_is_current(engine, pair)) co_return Result<void>{};
  ZORV_CO_ASSIGN_OR_RETURN(const bool synced, synced_before(engine.db, pair.id));

  // Taken before the listing, so that changes made while it runs come from the feed.
  if (!get_meta(engine.db, kCursorKey)) {
    ZORV_CO_ASSIGN_OR_RETURN(std::string cursor, co_await api::get_latest_cursor(engine.api));
    ZORV_CO_TRY(set_meta(engine.db, kCursorKey, cursor));
  }

  ZORV_CO_ASSIGN_OR_RETURN(std::optional<Entry> found,
                           co_await api::stat_path(engine.api, pair.remote_path));
  Entry folder;
  if (found) {
    folder = std::move(*found);
  } else if (synced) {
    engine.pairs[pair_index].hold = Hold::remote_missing();
    co_return Result<void>{};
  } else {
    ZORV_CO_ASSIGN_OR_RETURN(folder, co_await ensure_remote_folder(engine, pair.remote_path));
  }

  ZORV_CO_TRY(delete_remote_under(engine.db, folder.path));
  ZORV_CO_ASSIGN_OR_RETURN(std::vector<Entry> items, co_await list_tree(engine, folder.path));
  ZORV_CO_TRY(mirror_listing(engine.db, items, enumerated_key(pair.id), pair.remote_path));

  PairRuntime& rt = engine.pairs[pair_index];
  // The server folder has just been read whole: a hold for it being missing is over
  // (left standing, it would invite the user to upload the folder over the server's).
  if (rt.hold && rt.hold->kind == Hold::Kind::RemoteMissing) rt.hold.reset();
  // So is a hold for deletions here that an earlier listing led to: the pair is
  // compared with this one, and held again if the files are still not listed.
  if (rt.hold && rt.hold->is_deletes_here()) rt.hold.reset();
  queue_pending(rt, PendingEntry::folder(""));
  co_return Result<void>{};
}

Result<void> apply_remote_change(Engine& engine, const Entry& entry) {
  std::optional<Entry> known = remote_by_id(engine.db, entry.id);
  if (!inside_some_pair(engine, entry.path)) {
    if (!known) return {};
    ZORV_TRY(remove_remote_item(engine.db, entry.id));
    queue_remote_path(engine, known->path, known->kind);
    return {};
  }
  if (known && same_item(*known, entry)) return {};
  ZORV_ASSIGN_OR_RETURN(std::optional<std::string> before, upsert_remote(engine.db, entry));
  if (before && *before != entry.path) {
    queue_remote_path(engine, *before, entry.kind);
    queue_remote_path(engine, entry.path, entry.kind);
  } else if (!before || entry.kind == EntryKind::File) {
    // A known folder whose path stayed is not queued: its own metadata changes with its
    // contents, and those changes arrive by themselves.
    queue_remote_path(engine, entry.path, entry.kind);
  }
  return {};
}

void queue_remote_path(Engine& engine, const std::string& server_path, EntryKind kind) {
  for (PairRuntime& p : engine.pairs) {
    std::optional<std::string> rel = rel_of_remote_path(p.config.remote_path, server_path);
    if (!rel) continue;
    if (!rel->empty()) {
      queue_pending(p, kind == EntryKind::Dir ? PendingEntry::folder(std::move(*rel))
                                              : PendingEntry::file(std::move(*rel)));
    } else if (!remote_by_path(engine.db, p.config.remote_path)) {
      p.hold = Hold::remote_missing();
    } else if (p.hold && p.hold->kind == Hold::Kind::RemoteMissing) {
      // The pair's server folder is back (restored, say): dropping its listing mark has
      // the next feed read list it whole, which ends the hold. Until then the pair waits,
      // so that it never compares against a folder only half known.
      if (Result<void> dropped = delete_meta(engine.db, enumerated_key(p.config.id)); !dropped) {
        engine_log().warn("couldn't mark the server folder {} for a new listing: {}",
                          p.config.remote_path, dropped.error().text());
      }
    }
  }
}

Task<Result<Entry>> ensure_remote_folder(Engine& engine, std::string path) {
  ZORV_CO_ASSIGN_OR_RETURN(std::optional<Entry> whole, co_await api::stat_path(engine.api, path));
  if (whole) co_return std::move(*whole);

  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty()) {
    std::string root = "/";
    ZORV_CO_ASSIGN_OR_RETURN(std::optional<Entry> top, co_await api::stat_path(engine.api, root));
    if (!top) co_return fail("no root");
    co_return std::move(*top);
  }

  std::string current = "/";
  std::optional<Entry> entry;
  for (const std::string& name : parts) {
    std::string child = current == "/" ? "/" + name : current + "/" + name;
    ZORV_CO_ASSIGN_OR_RETURN(entry, co_await api::stat_path(engine.api, child));
    if (!entry) {
      Result<Entry> made = co_await api::create_folder(engine.api, current, name);
      if (made) {
        entry = std::move(*made);
      } else if (api::is_status(made.error(), 409)) {
        // Made meanwhile by someone else.
        ZORV_CO_ASSIGN_OR_RETURN(entry, co_await api::stat_path(engine.api, child));
        if (!entry) co_return fail(std::move(made).error());
      } else {
        co_return fail(std::move(made).error());
      }
    }
    current = std::move(child);
  }
  co_return std::move(*entry);
}

}  // namespace zorv::engine
