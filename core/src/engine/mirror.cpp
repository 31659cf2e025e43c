/*
 * Answers both mirror requests with success at once, leaving the engine as it is.
 */
#include "engine/mirror.h"

namespace zorv::engine {

runtime::Task<Result<void>> read_changes(Engine&) { co_return Result<void>{}; }

runtime::Task<Result<void>> read_full_listing(Engine&, std::size_t) { co_return Result<void>{}; }

}  // namespace zorv::engine
