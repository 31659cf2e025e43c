// The mirror of the server tree in table `remote`: the change feed, read from the stored
// cursor, and the full listing of a pair's server folder. Both queue the paths they
// touch on the pairs that hold them, and set the holds of pairs whose folders are
// missing. Everything here runs on the run loop's task, one request at a time; the
// writes are not grouped in transactions, so a failure keeps what was written before.
#pragma once

#include <cstddef>
#include <string>

#include "engine/base/engine.h"
#include "model/entry.h"
#include "model/error.h"
#include "runtime/asio.h"

namespace zorv::engine {

// Brings the mirror up to the server's latest change: first lists every pair whose
// listing mark ("enumerated:{pair id}") is missing or names another server folder, then,
// when a cursor is stored, follows the change feed page by page, storing the cursor
// after each page. A feed that no longer reaches the cursor (HTTP 410) empties the
// mirror and lists every pair again, marking each pair's next pass as one against a
// listing after a reset. A deleted item the mirror can't place has the pairs'
// server folders looked up: a missing one holds its pair as RemoteMissing. A completed
// read clears `server_stale` and sets `online`; without a cursor nothing more happens.
runtime::Task<Result<void>> read_changes(Engine& engine);

// Rebuilds the mirror of the pair at `pair_index` when its listing mark is not current:
// takes the feed's latest cursor first when none is stored, creates the server folder of
// a pair never synced, and lists the folder tree depth-first, keeping every page in
// memory before anything is written. A missing local folder holds the pair as
// LocalMissing (nothing is listed); a missing server folder of a pair synced before
// holds it as RemoteMissing without a listing mark, so the next feed read tries again.
// A completed listing queues the whole pair and ends a RemoteMissing hold, since the
// folder is there again, and a hold for deletions here, which the pair's next pass
// decides again against this listing.
runtime::Task<Result<void>> read_full_listing(Engine& engine, std::size_t pair_index);

// Applies one changed item of the feed to the mirror and queues the paths it touches.
Result<void> apply_remote_change(Engine& engine, const Entry& entry);

// Queues the server path on every pair whose server folder holds it: a file entry for a
// file, a folder entry for a folder. For a pair's own folder nothing is queued; the pair
// is held as RemoteMissing when the mirror no longer has that folder.
void queue_remote_path(Engine& engine, const std::string& server_path, EntryKind kind);

// The server folder at `path`, created with its missing parents when it is not there.
// A creation refused with 409 (made meanwhile by someone else) is looked up again.
runtime::Task<Result<Entry>> ensure_remote_folder(Engine& engine, std::string path);

}  // namespace zorv::engine
