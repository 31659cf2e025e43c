/*
 * Accepts a conflict choice and returns, leaving the engine untouched.
 */
#include "engine/conflicts.h"

namespace zorv::engine {

void apply_conflict_choice(Engine&, std::string_view, std::string_view) {}

}  // namespace zorv::engine
