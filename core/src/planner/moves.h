// Move detection: synced items moved or renamed on one side since the last sync, so
// that they are carried out as moves instead of a deletion and a new transfer.
#pragma once

#include <vector>

#include "planner/action.h"
#include "planner/planner.h"

namespace zorv {

// The `MoveHere` and `MoveOnServer` actions for the synced items that moved, in
// ascending order of their base rows' rels. Reads only the base rows, the local entries
// (hashes are not needed), the remote rows and `case_insensitive`. Server moves are
// found by the base row's item id, local moves by its file identity; when both sides
// moved an item to different places, the server's place wins. Never fails.
std::vector<PlannedAction> detect_moves(const PlanInput& in);

}  // namespace zorv
