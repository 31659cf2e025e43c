// The commands that steer the running engine (set_paused, sync_now, resolve_deletes)
// and the preferences of the Settings screen (set_order, set_accent).
#include <algorithm>
#include <array>
#include <utility>

#include "api/account.h"
#include "commands/pairs.h"
#include "supervisor/supervisor.h"

namespace zorv::commands {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kAccents{"red", "blue", "green", "orange", "purple"};

// The refusal of a colour name, which is shown as it was received.
Error unknown_colour_error(std::string_view colour) {
  return Error("unknown colour " + std::string(colour));
}

}  // namespace

Task<Reply> CommandBodies::set_paused(AppHandle&, Supervisor& s, bool paused) {
  Result<void> applied = co_await s.apply_paused(paused);
  if (!applied) co_return fail(applied.error().message());
  co_return snapshot_reply(s);
}

Task<Reply> CommandBodies::sync_now(Supervisor& s) {
  engine::EngineCommand command = engine::command::SyncNow{};
  co_await s.send_to_engine(std::move(command));
  co_return Json(nullptr);
}

Task<Reply> CommandBodies::resolve_deletes(Supervisor& s, ResolveDeletesArgs args) {
  engine::EngineCommand command;
  if (args.choice == "delete") {
    command = engine::command::ConfirmDeletes{std::move(args.id)};
  } else if (args.choice == "restore") {
    command = engine::command::RestoreDeletes{std::move(args.id)};
  } else {
    co_return fail("unknown choice " + args.choice);
  }
  // An id the engine doesn't know changes nothing there.
  co_await s.send_to_engine(std::move(command));
  co_return Json(nullptr);
}

Task<Reply> CommandBodies::set_order(AppHandle&, Supervisor& s, TransferOrder order) {
  ConfigEdit edit = [order](AgentConfig& c) -> Result<void> {
    c.order = order;
    return {};
  };
  co_return co_await change_config(s, std::move(edit));
}

Task<Reply> CommandBodies::set_accent(AppHandle&, Supervisor& s, std::string accent) {
  if (std::find(kAccents.begin(), kAccents.end(), accent) == kAccents.end()) {
    co_return fail(unknown_colour_error(accent));
  }
  std::optional<supervisor::Session> session = s.session();
  if (!session) co_return fail("not signed in");
  Result<api::ApiClient> client = api::new_api_client(session->server_url, session->token);
  if (!client) co_return fail(client.error().message());
  Result<api::UserInfo> user = co_await api::update_accent(std::move(*client), accent);
  if (!user) co_return fail(user.error().message());
  // A reply that comes after a sign-out or a switch of account belongs to no one shown
  // now: it must not colour the next session.
  std::optional<supervisor::Session> now = s.session();
  if (now && now->server_url == session->server_url && now->token == session->token) {
    s.store_accent(user->accent);
    s.publish_snapshot();
  }
  co_return snapshot_reply(s);
}

}  // namespace zorv::commands
