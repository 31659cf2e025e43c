/*
 * Writes the update state as the tagged JSON object the page reads, and tells which states block a
 * new check or install.
 */
#include "supervisor/update_state.h"

namespace zorv::supervisor {

using nlohmann::ordered_json;

nlohmann::ordered_json update_state_json(const UpdateState& state) {
  // std::visit needs an overload for each alternative, so a state added to the variant won't
  // compile until it is written here.
  struct Writer {
    ordered_json operator()(const update_state::Idle&) const { return {{"state", "idle"}}; }
    ordered_json operator()(const update_state::Checking&) const { return {{"state", "checking"}}; }
    ordered_json operator()(const update_state::UpToDate& s) const {
      return {{"state", "upToDate"}, {"checkedAt", s.checked_at}};
    }
    ordered_json operator()(const update_state::Available& s) const {
      return {{"state", "available"}, {"version", s.version}, {"notes", s.notes}};
    }
    ordered_json operator()(const update_state::Downloading& s) const {
      // The "total" key stays even without a size: 512 bytes done of an unknown total gives
      // "done": 512 and "total": null.
      return {{"state", "downloading"},
              {"version", s.version},
              {"done", s.done},
              {"total", s.total ? ordered_json(*s.total) : ordered_json(nullptr)}};
    }
    ordered_json operator()(const update_state::Installing& s) const {
      return {{"state", "installing"}, {"version", s.version}};
    }
    ordered_json operator()(const update_state::Failed& s) const {
      return {{"state", "failed"},
              {"message", s.message},
              {"during", s.during == update_state::UpdateStep::Check ? "check" : "install"}};
    }
  };
  return std::visit(Writer{}, state);
}

// Failed isn't busy, so a retry can start. A new alternative counts as not busy until it is listed
// here.
bool update_busy(const UpdateState& state) {
  return std::holds_alternative<update_state::Checking>(state) ||
         std::holds_alternative<update_state::Downloading>(state) ||
         std::holds_alternative<update_state::Installing>(state);
}

}  // namespace zorv::supervisor
