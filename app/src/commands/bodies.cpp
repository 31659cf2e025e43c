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

Task<Reply> CommandBodies::add_pair(AppHandle&, Supervisor&, AddPairArgs) {
  co_return fail(not_available("add_pair"));
}
Task<Reply> CommandBodies::remove_pair(AppHandle&, Supervisor&, std::string) {
  co_return fail(not_available("remove_pair"));
}
Task<Reply> CommandBodies::update_pair(AppHandle&, Supervisor&, UpdatePairArgs) {
  co_return fail(not_available("update_pair"));
}
Task<Reply> CommandBodies::reconnect_pair(AppHandle&, Supervisor&, std::string) {
  co_return fail(not_available("reconnect_pair"));
}
Task<Reply> CommandBodies::set_paused(AppHandle&, Supervisor&, bool) {
  co_return fail(not_available("set_paused"));
}
Task<Reply> CommandBodies::sync_now(Supervisor&) { co_return fail(not_available("sync_now")); }
Task<Reply> CommandBodies::resolve_deletes(Supervisor&, ResolveDeletesArgs) {
  co_return fail(not_available("resolve_deletes"));
}
Task<Reply> CommandBodies::set_order(AppHandle&, Supervisor&, TransferOrder) {
  co_return fail(not_available("set_order"));
}
Task<Reply> CommandBodies::set_accent(AppHandle&, Supervisor&, std::string) {
  co_return fail(not_available("set_accent"));
}
Task<Reply> CommandBodies::list_remote(Supervisor&, std::string) {
  co_return fail(not_available("list_remote"));
}
Task<Reply> CommandBodies::check_update(AppHandle&, Supervisor&) {
  co_return fail(not_available("check_update"));
}
Task<Reply> CommandBodies::install_update(AppHandle&) {
  co_return fail(not_available("install_update"));
}

}  // namespace zorv::commands
