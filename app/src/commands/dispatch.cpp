/*
 * Every call takes one path: its name is looked up in a constant table, the entry's lambda reads
 * the arguments through an ArgReader and calls the matching CommandBodies method, and answer_of
 * turns the result into the page's answer. The entry's kind decides where that happens: an inline
 * entry finishes within dispatch_command, while a task entry moves the whole invocation into a
 * coroutine on the context's runtime. The table itself holds no mutable state, so a pointer to an
 * entry stays valid however long a task runs.
 */
#include "commands/dispatch.h"

#include <array>
#include <exception>
#include <utility>

#include "supervisor/snapshot.h"

namespace zorv::commands {

namespace {

using Json = nlohmann::json;

// The answer for a body's result: compact JSON text (null for nothing), or the message.
CommandAnswer answer_of(const Reply& reply) {
  if (!reply) return CommandAnswer::failure(reply.error().message());
  // Writing the value as text can fail by itself, so a body that succeeded may still be answered
  // with a failure.
  Result<std::string> text = supervisor::compact_text(*reply);
  if (!text) return CommandAnswer::failure(text.error().message());
  return CommandAnswer::reply(std::move(*text));
}

// What a table lambda gets. It holds only references, so the context and the reader must outlive
// the body's run. Task lambdas take it by value, which puts the references into their own
// coroutine frame. The accessors dereference the context's pointers without a check, so each
// pointer a command uses must be set.
struct Call {
  const CommandContext& c;
  const ArgReader& a;
  AppHandle& app() const { return *c.app; }
  Supervisor& sup() const { return *c.supervisor; }
  CommandBodies& bodies() const { return *c.bodies; }
};

using InlineBody = Reply (*)(const Call&);
using TaskBody = Task<Reply> (*)(Call);

struct Command {
  // Views a string literal, and so can be handed to an ArgReader or used by a running task without
  // a copy.
  std::string_view name;
  InlineBody inline_body = nullptr;  // exactly one of the two is set
  TaskBody task_body = nullptr;
};

// The table: each entry reads its arguments in order, then runs the body.
const std::array<Command, 22> kCommands{{
    {"snapshot", [](const Call& k) { return k.bodies().snapshot(k.sup()); }, nullptr},
    {"sign_in", nullptr,
     [](Call k) -> Task<Reply> {
       SignInArgs args;
       ZORV_CO_ASSIGN_OR_RETURN(args.server, k.a.text("server"));
       ZORV_CO_ASSIGN_OR_RETURN(args.username, k.a.text("username"));
       ZORV_CO_ASSIGN_OR_RETURN(args.password, k.a.text("password"));
       ZORV_CO_ASSIGN_OR_RETURN(args.device_name, k.a.text("deviceName"));
       // A missing or null "code" gives no value, but a value of the wrong type still ends the
       // call: "code": 7 fails, it is not taken as absent.
       ZORV_CO_ASSIGN_OR_RETURN(args.code, k.a.optional_text("code"));
       co_return co_await k.bodies().sign_in(k.app(), k.sup(), std::move(args));
     }},
    {"sign_out", nullptr,
     [](Call k) -> Task<Reply> { co_return co_await k.bodies().sign_out(k.app(), k.sup()); }},
    {"add_pair", nullptr,
     [](Call k) -> Task<Reply> {
       AddPairArgs args;
       ZORV_CO_ASSIGN_OR_RETURN(args.local, k.a.text("local"));
       ZORV_CO_ASSIGN_OR_RETURN(args.remote, k.a.text("remote"));
       // The word is turned into the enum here, so an unknown one such as "Backup" is refused
       // before the body is called.
       ZORV_CO_ASSIGN_OR_RETURN(args.mode, k.a.mode("mode"));
       ZORV_CO_ASSIGN_OR_RETURN(args.first_sync, k.a.first_sync("firstSync"));
       co_return co_await k.bodies().add_pair(k.app(), k.sup(), std::move(args));
     }},
    {"remove_pair", nullptr,
     [](Call k) -> Task<Reply> {
       ZORV_CO_ASSIGN_OR_RETURN(std::string id, k.a.text("id"));
       co_return co_await k.bodies().remove_pair(k.app(), k.sup(), std::move(id));
     }},
    {"update_pair", nullptr,
     [](Call k) -> Task<Reply> {
       UpdatePairArgs args;
       ZORV_CO_ASSIGN_OR_RETURN(args.id, k.a.text("id"));
       ZORV_CO_ASSIGN_OR_RETURN(args.mode, k.a.optional_mode("mode"));
       // No value means the page did not send the flag, which the body can tell apart from an
       // explicit false.
       ZORV_CO_ASSIGN_OR_RETURN(args.paused, k.a.optional_flag("paused"));
       co_return co_await k.bodies().update_pair(k.app(), k.sup(), std::move(args));
     }},
    {"reconnect_pair", nullptr,
     [](Call k) -> Task<Reply> {
       ZORV_CO_ASSIGN_OR_RETURN(std::string id, k.a.text("id"));
       co_return co_await k.bodies().reconnect_pair(k.app(), k.sup(), std::move(id));
     }},
    {"set_paused", nullptr,
     [](Call k) -> Task<Reply> {
       ZORV_CO_ASSIGN_OR_RETURN(bool paused, k.a.flag("paused"));
       co_return co_await k.bodies().set_paused(k.app(), k.sup(), paused);
     }},
    {"sync_now", nullptr,
     [](Call k) -> Task<Reply> { co_return co_await k.bodies().sync_now(k.sup()); }},
    {"resolve_deletes", nullptr,
     [](Call k) -> Task<Reply> {
       ResolveDeletesArgs args;
       ZORV_CO_ASSIGN_OR_RETURN(args.id, k.a.text("id"));
       // Read as plain text: the dispatcher does not check which choices exist.
       ZORV_CO_ASSIGN_OR_RETURN(args.choice, k.a.text("choice"));
       co_return co_await k.bodies().resolve_deletes(k.sup(), std::move(args));
     }},
    {"set_order", nullptr,
     [](Call k) -> Task<Reply> {
       ZORV_CO_ASSIGN_OR_RETURN(TransferOrder order, k.a.order("order"));
       co_return co_await k.bodies().set_order(k.app(), k.sup(), order);
     }},
    {"set_accent", nullptr,
     [](Call k) -> Task<Reply> {
       ZORV_CO_ASSIGN_OR_RETURN(std::string accent, k.a.text("accent"));
       co_return co_await k.bodies().set_accent(k.app(), k.sup(), std::move(accent));
     }},
    {"list_remote", nullptr,
     [](Call k) -> Task<Reply> {
       ZORV_CO_ASSIGN_OR_RETURN(std::string path, k.a.text("path"));
       co_return co_await k.bodies().list_remote(k.sup(), std::move(path));
     }},
    {"pick_local_folder", nullptr,
     [](Call k) -> Task<Reply> { co_return co_await k.bodies().pick_local_folder(k.app()); }},
    {"open_local",
     [](const Call& k) -> Reply {
       OpenLocalArgs args;
       ZORV_ASSIGN_OR_RETURN(args.pair, k.a.text("pair"));
       // The key must be present, but its text may be empty: open_local opens the pair's folder
       // itself for an empty rel and reveals the item otherwise.
       ZORV_ASSIGN_OR_RETURN(args.rel, k.a.text("rel"));
       return k.bodies().open_local(k.app(), k.sup(), std::move(args));
     },
     nullptr},
    {"open_web",
     [](const Call& k) -> Reply {
       ZORV_ASSIGN_OR_RETURN(std::string route, k.a.text("route"));
       return k.bodies().open_web(k.app(), k.sup(), std::move(route));
     },
     nullptr},
    {"open_logs", [](const Call& k) { return k.bodies().open_logs(k.app(), k.sup()); }, nullptr},
    {"open_external",
     [](const Call& k) -> Reply {
       ZORV_ASSIGN_OR_RETURN(std::string url, k.a.text("url"));
       return k.bodies().open_external(k.app(), std::move(url));
     },
     nullptr},
    {"get_autostart", [](const Call& k) { return k.bodies().get_autostart(k.app()); }, nullptr},
    {"set_autostart",
     [](const Call& k) -> Reply {
       ZORV_ASSIGN_OR_RETURN(bool enabled, k.a.flag("enabled"));
       return k.bodies().set_autostart(k.app(), enabled);
     },
     nullptr},
    {"check_update", nullptr,
     [](Call k) -> Task<Reply> { co_return co_await k.bodies().check_update(k.app(), k.sup()); }},
    {"install_update", nullptr,
     [](Call k) -> Task<Reply> { co_return co_await k.bodies().install_update(k.app()); }},
}};

// The comparison is exact and the scan linear. The result points into the static table, so callers
// may keep it; null means that no entry has the name.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

std::optional<bool> runs_inline(std::string_view name) {
  const Command* c = find_command(name);
  if (c == nullptr) return std::nullopt;
  return c->inline_body != nullptr;
}

bool dispatch_command(const CommandContext& context, Invocation call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  if (command->inline_body != nullptr) {
    // Arguments that are not JSON arrive as an empty optional and become a null pointer. The
    // reader reports that only when an argument is asked for, so commands without arguments still
    // run.
    const ArgReader reader(command->name, call.args ? &*call.args : nullptr);
    call.answer(answer_of(command->inline_body(Call{context, reader})));
    return true;
  }
  // The context is copied and the call moved in because both of the caller's objects may be gone
  // before the task runs. The captures live in the closure, not in the coroutine frame, so the
  // closure has to last until the task ends.
  context.runtime->spawn([context, command, call = std::move(call)]() -> Task<void> {
    // Lives in this coroutine's frame, which stays in place while the body is awaited, so the
    // references inside Call remain valid.
    const ArgReader reader(command->name, call.args ? &*call.args : nullptr);
    Reply reply = fail("the command ended without an answer");
    try {
      reply = co_await command->task_body(Call{context, reader});
    } catch (const std::exception& e) {
      // A body that throws breaks its contract; the page still gets one answer.
      reply = fail(std::string("internal error: ") + e.what());
    }
    // Placed after the try block, so an exception thrown while answering cannot lead to a second
    // answer.
    call.answer(answer_of(reply));
  });
  // Says only that the name was known: the task may not have started yet.
  return true;
}

}  // namespace zorv::commands
