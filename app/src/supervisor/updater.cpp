/*
 * Waits for a user-started check to return before building the snapshot, so the reply includes its
 * outcome.
 */
#include "supervisor/updater.h"

#include "supervisor/supervisor.h"

namespace zorv::supervisor {

runtime::Task<AppSnapshot> check_update(Updater& updater, Supervisor& supervisor) {
  co_await updater.check_for_update(true);
  co_return supervisor.build_snapshot();
}

}  // namespace zorv::supervisor
