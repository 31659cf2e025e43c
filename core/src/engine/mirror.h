// The mirror of the server tree in table `remote`: the change feed and the full
// listing of a pair's server folder.
//
// Placeholder: the change-feed reader and the full listing are not written yet. Both
// succeed at once without a request and change nothing, so `server_stale` stays set
// until the real reader clears it.
#pragma once

#include <cstddef>

#include "engine/engine.h"
#include "model/error.h"
#include "runtime/asio.h"

namespace zorv::engine {

// Brings the mirror up to the server's latest change.
runtime::Task<Result<void>> read_changes(Engine& engine);
// Rebuilds the mirror of the pair at `pair_index` when that pair needs it.
runtime::Task<Result<void>> read_full_listing(Engine& engine, std::size_t pair_index);

}  // namespace zorv::engine
