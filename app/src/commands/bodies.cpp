/*
 * Builds the supervisor's snapshot as ordered JSON for the reply, passing on the error if the
 * conversion fails, and words the not-yet-available failure.
 */
#include "commands/bodies.h"

#include "supervisor/snapshot.h"
#include "supervisor/supervisor.h"

namespace zorv::commands {

Error not_available(std::string_view command) {
  return Error(std::string(command) + " isn't available yet");
}

Reply CommandBodies::snapshot(Supervisor& s) {
  Result<nlohmann::ordered_json> j = supervisor::snapshot_json(s.build_snapshot());
  if (!j) return fail(j.error());
  return std::move(*j);
}

}  // namespace zorv::commands
