// The user's conflict choices, applied to the local records.
//
// Placeholder: applying a choice is not written yet; it changes nothing.
#pragma once

#include <string_view>

#include "engine/engine.h"

namespace zorv::engine {

// Applies `resolution` ("computer", "server", or any other word: keep both) to the item
// whose open conflict has the id `conflict_id`. Sends no request.
void apply_conflict_choice(Engine& engine, std::string_view conflict_id,
                           std::string_view resolution);

}  // namespace zorv::engine
