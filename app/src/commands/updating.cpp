// The update commands: a user-started check replying with the snapshot after it, and the
// install flow, whose failure is the reply's text. Both go through the program's updater;
// a program without one has neither.
#include "commands/bodies.h"
#include "supervisor/snapshot.h"
#include "supervisor/supervisor.h"
#include "supervisor/updater.h"

namespace zorv::commands {

Task<Reply> CommandBodies::check_update(AppHandle& app, Supervisor& s) {
  supervisor::Updater* updater = app.updater();
  if (updater == nullptr) co_return fail(not_available("check_update"));
  Result<nlohmann::ordered_json> j =
      supervisor::snapshot_json(co_await supervisor::check_update(*updater, s));
  if (!j) co_return fail(j.error());
  co_return std::move(*j);
}

Task<Reply> CommandBodies::install_update(AppHandle& app) {
  supervisor::Updater* updater = app.updater();
  if (updater == nullptr) co_return fail(not_available("install_update"));
  Result<void> done = co_await updater->install_update();
  if (!done) co_return fail(done.error().text());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace zorv::commands
