#include "engine/actions/executor.h"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_error.h"
#include "api/files.h"
#include "engine/actions/local_actions.h"
#include "engine/transfers/conflicts.h"
#include "engine/transfers/recording.h"
#include "engine/transfers/transfers.h"
#include "model/rel.h"
#include "platform/fs.h"
#include "state/mirror.h"
#include "state/synced.h"

namespace zorv::engine {

using runtime::Task;

namespace {

using A = PlannedAction;

// The folder `name` in `parent` on the server: created, or found at `server_path` after
// a 409 (made meanwhile by someone else).
Task<tl::expected<Entry, ActionError>> make_server_folder(Engine& engine, std::string parent,
                                                          std::string name,
                                                          std::string server_path) {
  using Out = tl::expected<Entry, ActionError>;
  Result<Entry> made = co_await api::create_folder(engine.api, parent, name);
  if (made) co_return std::move(*made);
  if (api::is_status(made.error(), 409)) {
    Result<std::optional<Entry>> there = co_await api::stat_path(engine.api, server_path);
    if (!there) co_return Out(tl::unexpect, ActionError::failed(std::move(there).error()));
    if (*there && (*there)->kind == EntryKind::Dir) co_return std::move(**there);
    co_return Out(tl::unexpect, ActionError::reason("a file with this name exists on the server"));
  }
  if (api::is_status(made.error(), 404)) {
    co_return Out(tl::unexpect, ActionError::reason("the parent folder is missing on the server"));
  }
  co_return Out(tl::unexpect, ActionError::failed(std::move(made).error()));
}

Task<ActionOutcome> create_folder_on_server(Engine& engine, PairConfig pair, std::string rel) {
  std::string parent = remote_path_of(pair.remote_path, parent_rel(rel));
  std::string name(name_of_rel(rel));
  std::string path = remote_path_of(pair.remote_path, rel);
  tl::expected<Entry, ActionError> folder = co_await make_server_folder(engine, parent, name, path);
  if (!folder) co_return tl::unexpected(std::move(folder).error());
  Result<void> recorded = record_created_folder(engine, pair, rel, *folder);
  if (!recorded) co_return action_failed(std::move(recorded).error());
  co_return ActionOutcome{};
}

// Records the server's answer to a move or rename: the item's new mirror row, and its
// synced rows (with everything under it) moved from `from` to `to`.
Result<void> record_server_move(Engine& engine, const PairConfig& pair, const Entry& item,
                                const std::string& from, const std::string& to) {
  ZORV_TRY(upsert_remote(engine.db, item));
  return move_base_subtree(engine.db, pair.id, from, to);
}

// Where a move to another folder under a new name stands between its two requests: the
// item, the rel it was synced at and its half-way place (the new folder, the old name).
// Written before the move is sent and removed once the half-way place is recorded, so
// that an answer lost, or the engine stopped before it recorded the answer, still tells
// the next pass that the server's half-way place is this engine's own doing.
std::string half_way_key(std::string_view pair_id) {
  return "half-way move " + std::string(pair_id);
}

Task<ActionOutcome> move_on_server(Engine& engine, PairConfig pair, A::MoveOnServer move) {
  std::optional<Entry> item;
  const std::string to_parent(parent_rel(move.to));
  const std::string halfway_key = half_way_key(pair.id);
  const bool two_steps =
      parent_rel(move.from) != to_parent && name_of_rel(move.from) != name_of_rel(move.to);
  if (parent_rel(move.from) != to_parent) {
    Result<void> folders = co_await ensure_server_folders(engine, pair, to_parent);
    if (!folders) co_return action_failed(std::move(folders).error());
    if (two_steps) {
      const nlohmann::json noted = {{"item", move.item_id},
                                    {"from", move.from},
                                    {"at", join_rel(to_parent, name_of_rel(move.from))}};
      Result<void> written = set_meta(engine.db, halfway_key, noted.dump());
      if (!written) co_return action_failed(std::move(written).error());
    }
    std::string parent_path = remote_path_of(pair.remote_path, to_parent);
    Result<Entry> moved = co_await api::move_item(engine.api, move.item_id, parent_path);
    if (!moved) {
      // The server answered, so it did not move the item; without an answer it may
      // have, and the note stays for the next pass to settle.
      const api::ApiError* answer = api::api_error(moved.error());
      if (two_steps && answer && answer->kind == api::ApiError::Kind::Http) {
        (void)delete_meta(engine.db, halfway_key);
      }
      co_return action_failed(std::move(moved).error());
    }
    item = std::move(*moved);
  }
  const std::string current = item ? item->name : std::string(name_of_rel(move.from));
  std::string wanted(name_of_rel(move.to));
  std::string synced_at = move.from;
  if (current != wanted) {
    if (item) {
      // The move went through and the rename is still to come: record the half-way
      // place as synced first, so that when the rename fails or the engine stops here,
      // the next pass sees a rename made here of a synced item, not a move on both
      // sides that would take the server's half-way name back.
      synced_at = join_rel(to_parent, current);
      Result<void> halfway = record_server_move(engine, pair, *item, move.from, synced_at);
      if (!halfway) co_return action_failed(std::move(halfway).error());
      if (Result<void> done = delete_meta(engine.db, halfway_key); !done) {
        co_return action_failed(std::move(done).error());
      }
    }
    Result<Entry> renamed = co_await api::rename_item(engine.api, move.item_id, wanted);
    if (!renamed) co_return action_failed(std::move(renamed).error());
    item = std::move(*renamed);
  }
  if (item) {
    Result<void> recorded = record_server_move(engine, pair, *item, synced_at, move.to);
    if (!recorded) co_return action_failed(std::move(recorded).error());
  } else if (Result<void> moved = move_base_subtree(engine.db, pair.id, synced_at, move.to);
             !moved) {
    co_return action_failed(std::move(moved).error());
  }
  if (item) {
    Result<void> named = rename_to_match_server(engine, pair, move.to, item->name);
    if (!named) co_return action_failed(std::move(named).error());
  }
  record_activity(engine, pair.id, move.to, "move", "Renamed from " + move.from + " on the server");
  co_return ActionOutcome{};
}

Task<ActionOutcome> delete_on_server(Engine& engine, PairConfig pair, A::DeleteOnServer del) {
  Result<void> deleted = co_await api::delete_item(engine.api, del.item_id);
  if (!deleted) co_return action_failed(std::move(deleted).error());
  Result<std::optional<std::string>> unmirrored = remove_remote_item(engine.db, del.item_id);
  if (!unmirrored) co_return action_failed(std::move(unmirrored).error());
  if (Result<void> forgotten = delete_base_under(engine.db, pair.id, del.rel); !forgotten) {
    co_return action_failed(std::move(forgotten).error());
  }
  record_activity(engine, pair.id, del.rel, "delete", "Deleted on the server (in its recycle bin)");
  co_return ActionOutcome{};
}

}  // namespace

Result<void> settle_half_way_move(Engine& engine, const PairConfig& pair) {
  const std::string key = half_way_key(pair.id);
  const std::optional<std::string> noted = get_meta(engine.db, key);
  if (!noted) return {};
  const nlohmann::json j = nlohmann::json::parse(*noted, nullptr, false);
  const auto text = [&](const char* name) {
    return j.is_object() && j.contains(name) && j[name].is_string() ? j[name].get<std::string>()
                                                                    : std::string();
  };
  const std::string item_id = text("item"), from = text("from"), at = text("at");
  const std::optional<Entry> there =
      item_id.empty() ? std::nullopt : remote_by_id(engine.db, item_id);
  const std::optional<std::string> rel =
      there ? rel_of_remote_path(pair.remote_path, there->path) : std::nullopt;
  // Still where it was synced: the move may not have happened, or the server's change
  // has not been read yet.
  if (rel && !from.empty() && *rel == from) return {};
  if (rel && !at.empty() && *rel == at) {
    if (std::optional<BaseRow> b = base_row(engine.db, pair.id, from); b && b->item_id == item_id) {
      ZORV_TRY(move_base_subtree(engine.db, pair.id, from, at));
    }
  }
  return delete_meta(engine.db, key);
}

Task<Result<void>> ensure_server_folders(Engine& engine, PairConfig pair, std::string folder_rel) {
  std::string prefix;
  std::size_t start = 0;
  while (start <= folder_rel.size()) {
    std::size_t slash = folder_rel.find('/', start);
    if (slash == std::string::npos) slash = folder_rel.size();
    const std::string name = folder_rel.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    const std::string parent_prefix = prefix;
    prefix = join_rel(prefix, name);
    std::string path = remote_path_of(pair.remote_path, prefix);
    if (std::optional<Entry> row = remote_by_path(engine.db, path);
        row && row->kind == EntryKind::Dir) {
      continue;
    }
    std::string parent = remote_path_of(pair.remote_path, parent_prefix);
    std::string leaf = name;
    Result<Entry> made = co_await api::create_folder(engine.api, parent, leaf);
    if (!made && api::is_status(made.error(), 409)) {
      Result<std::optional<Entry>> there = co_await api::stat_path(engine.api, path);
      if (!there) co_return fail(std::move(there).error());
      if (*there && (*there)->kind == EntryKind::Dir) made = std::move(**there);
    }
    if (!made) co_return fail(std::move(made).error());
    ZORV_CO_TRY(upsert_remote(engine.db, *made));
    std::optional<std::filesystem::path> here = local_path(pair.local_path, prefix);
    Result<platform::FileAttrs> attrs =
        here ? platform::stat_path(*here, platform::Follow::No) : fail("not a local path");
    if (attrs && attrs->kind == platform::FileKind::Dir) {
      ZORV_CO_TRY(record_folder_base(engine, pair, prefix, made->id, made->etag));
    }
  }
  co_return Result<void>{};
}

Task<ActionOutcome> execute_action(Engine& engine, PairConfig pair, PlannedAction action,
                                   const PassContext& ctx) {
  switch (action.tag()) {
    case ActionTag::MoveHere: {
      const auto& a = std::get<A::MoveHere>(action.value);
      co_return move_here(engine, pair, a.from, a.to);
    }
    case ActionTag::MoveOnServer: {
      A::MoveOnServer a = std::get<A::MoveOnServer>(action.value);
      co_return co_await move_on_server(engine, pair, std::move(a));
    }
    case ActionTag::CreateFolderOnServer: {
      std::string rel = std::get<A::CreateFolderOnServer>(action.value).rel;
      co_return co_await create_folder_on_server(engine, pair, std::move(rel));
    }
    case ActionTag::CreateFolderHere: {
      const auto& a = std::get<A::CreateFolderHere>(action.value);
      co_return create_folder_here(engine, pair, a.rel, a.item_id);
    }
    case ActionTag::Upload: {
      A::Upload a = std::get<A::Upload>(action.value);
      co_return co_await upload_in_place(engine, pair, std::move(a), ctx);
    }
    case ActionTag::Download: {
      A::Download a = std::get<A::Download>(action.value);
      co_return co_await download_in_place(engine, pair, std::move(a), ctx);
    }
    case ActionTag::Adopt: {
      A::Adopt a = std::get<A::Adopt>(action.value);
      co_return co_await adopt_as_synced(engine, pair, std::move(a.rel), std::move(a.item_id), ctx);
    }
    case ActionTag::CompareFirst: {
      A::CompareFirst a = std::get<A::CompareFirst>(action.value);
      co_return co_await compare_in_place(engine, pair, std::move(a.rel), std::move(a.item_id),
                                          ctx);
    }
    case ActionTag::Merge: {
      A::Merge a = std::get<A::Merge>(action.value);
      co_return co_await upload_conflict_copy(engine, pair, std::move(a.rel), std::move(a.item_id),
                                              ctx);
    }
    case ActionTag::DeleteOnServer: {
      A::DeleteOnServer a = std::get<A::DeleteOnServer>(action.value);
      co_return co_await delete_on_server(engine, pair, std::move(a));
    }
    case ActionTag::DeleteHere:
      co_return delete_here(engine, pair, std::get<A::DeleteHere>(action.value).rel, ctx);
    case ActionTag::ForgetBase:
      co_return forget_base(engine, pair, std::get<A::ForgetBase>(action.value).rel);
    case ActionTag::Problem:
    case ActionTag::DeletesHold:
      break;
  }
  co_return ActionOutcome{};
}

}  // namespace zorv::engine
