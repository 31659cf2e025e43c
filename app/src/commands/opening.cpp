// The commands that hand folders, links and the start-at-login switch to the desktop:
// open_local, open_web, open_logs, open_external, get_autostart, set_autostart and
// pick_local_folder. None takes the operation lock or changes the configuration.
#include "commands/opening.h"

#include <memory>

#include "logging/log.h"
#include "model/text.h"
#include "runtime/channel.h"
#include "supervisor/supervisor.h"

namespace zorv::commands {

namespace {

using Json = nlohmann::ordered_json;

Reply null_or(const Result<void>& done) {
  if (!done) return fail(done.error().message());
  return Json(nullptr);
}

}  // namespace

void open_server_page(AppHandle& app, Supervisor& s, std::string_view route) {
  std::optional<std::string> address = s.server_url();
  if (!address) return;
  spdlog::logger& log = logging::logger(logging::kTrayTarget);
  if (!route.starts_with('/')) {
    log.warn("open {}: a route must begin with \"/\"", route);
    return;
  }
  Result<void> opened = app.opener().open_link(*address + std::string(route));
  if (!opened) log.warn("open {}: {}", route, opened.error().message());
}

Reply CommandBodies::open_local(AppHandle& app, Supervisor& s, OpenLocalArgs args) {
  Result<std::filesystem::path> path = s.pair_local_path(args.pair, args.rel);
  if (!path) return fail(path.error().message());
  if (args.rel.empty()) return null_or(app.opener().open_path(*path));
  return null_or(app.opener().reveal(*path));
}

Reply CommandBodies::open_web(AppHandle& app, Supervisor& s, std::string route) {
  open_server_page(app, s, route);
  return Json(nullptr);
}

Reply CommandBodies::open_logs(AppHandle& app, Supervisor& s) {
  // The folder itself, not the snapshot's text of it: that text shows bytes that are not
  // UTF-8 as U+FFFD and would name another folder.
  return null_or(app.opener().open_path(s.state_dir()));
}

Reply CommandBodies::open_external(AppHandle& app, std::string url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return fail("only web links can be opened");
  }
  return null_or(app.opener().open_link(url));
}

Reply CommandBodies::get_autostart(AppHandle& app) {
  Result<bool> on = app.start_at_login().is_enabled();
  if (!on) return fail(on.error().message());
  return Json(*on);
}

Reply CommandBodies::set_autostart(AppHandle& app, bool enabled) {
  shell::StartAtLogin& plugin = app.start_at_login();
  Result<void> changed = enabled ? plugin.enable() : plugin.disable();
  if (!changed) return fail(changed.error().message());
  return get_autostart(app);
}

Task<Reply> CommandBodies::pick_local_folder(AppHandle& app) {
  using Answer = std::optional<std::filesystem::path>;
  runtime::Channel<Answer> channel = runtime::Channel<Answer>::make(1);
  // The picker may drop its callback unanswered: the last copy going closes the channel.
  auto tx = std::make_shared<runtime::Sender<Answer>>(std::move(channel.sender));
  app.folder_dialog().pick_folder("Choose a folder to sync", [tx](Answer answer) {
    tx->try_send(std::move(answer));
    tx->reset();
  });
  tx.reset();
  std::optional<Answer> answer = co_await channel.receiver.receive();
  if (!answer) co_return fail("channel closed");
  // A cancelled picker, or an answer that is not a local path.
  if (!*answer || !(*answer)->is_absolute()) co_return Json(nullptr);
  co_return Json(lossy_utf8((*answer)->string()));
}

}  // namespace zorv::commands
