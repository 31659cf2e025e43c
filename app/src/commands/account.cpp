// sign_in and sign_out. Both hold the operation lock throughout, so they never overlap
// each other or any command that changes the configuration.
//
// A sign-in logs in first and touches nothing until the server gave a device token.
// From the engine's stop on, a failure leaves the previous account as it was: its
// config.json, its token in the keyring, its engine state files, and its engine running
// again when it ran. So the new config.json and token are stored before the previous
// account's engine state is moved out of the way, each step undoes the ones before it
// when it fails, and the new account's engine starts only on a state folder without the
// previous account's state.db.
#include "commands/account.h"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "api/account.h"
#include "api/client.h"
#include "config/config.h"
#include "logging/log.h"
#include "model/text.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "runtime/blocking.h"
#include "secret/token.h"
#include "supervisor/snapshot.h"
#include "supervisor/supervisor.h"
#include "supervisor/updater.h"
#include "supervisor/within.h"

namespace zorv::commands {

namespace {

namespace fs = std::filesystem;
using supervisor::StateGuard;

spdlog::logger& log() { return logging::logger(logging::kSupervisorTarget); }

Reply snapshot_reply(Supervisor& s) {
  Result<nlohmann::ordered_json> j = supervisor::snapshot_json(s.build_snapshot());
  if (!j) return fail(j.error());
  return std::move(*j);
}

bool is_missing(const Error& e) {
  const std::error_code* code = e.find<std::error_code>();
  return code != nullptr && *code == std::errc::no_such_file_or_directory;
}

// The previous account's engine state, moved to names the engine never opens ("state.db"
// becomes "state.db.removing"), so that a sign-in that fails afterwards can put it back
// whole. A plain removal that failed half-way would have lost state.db already.
class StateAside {
 public:
  // Moves each state file that exists. On a failure the files already moved go back and
  // the error names the file that could not be moved.
  static Result<StateAside> move(const fs::path& dir) {
    StateAside aside(dir);
    for (const char* name : supervisor::kEngineStateFiles) {
      Result<void> moved =
          platform::rename_below({dir, name}, {dir, aside_name(name)}, platform::Replace::Yes);
      if (moved) {
        aside.moved_.emplace_back(name);
      } else if (!is_missing(moved.error())) {
        aside.put_back();
        return fail(std::string(name) + ": " + moved.error().text());
      }
    }
    return aside;
  }

  void put_back() {
    for (const std::string& name : moved_) {
      Result<void> back =
          platform::rename_below({dir_, aside_name(name)}, {dir_, name}, platform::Replace::No);
      if (!back) log().error("can't put {} back: {}", name, back.error().text());
    }
    moved_.clear();
  }

  // Keeps the moved files under names that say when they were set aside
  // ("state.db.old-{time}"): what belonged to no account known here is never deleted.
  void keep() {
    for (const std::string& name : moved_) {
      Result<std::string> kept = platform::move_aside(dir_, aside_name(name), "old");
      if (!kept) {
        log().warn("can't keep {}: {}", aside_name(name), kept.error().text());
        continue;
      }
      // "state.db.removing.old-{time}" reads better as "state.db.old-{time}".
      const std::string plain = name + kept->substr(aside_name(name).size());
      if (platform::rename_below({dir_, *kept}, {dir_, plain}, platform::Replace::No)) {
        log().info("the previous sync state {} was kept as {}", name, plain);
      } else {
        log().info("the previous sync state {} was kept as {}", name, *kept);
      }
    }
    moved_.clear();
  }

  // Deletes the moved files. One left behind is harmless: no engine opens its name.
  void remove() {
    for (const std::string& name : moved_) {
      Result<void> removed = platform::remove_file_below({dir_, aside_name(name)});
      if (!removed) log().warn("can't remove {}: {}", aside_name(name), removed.error().text());
    }
    moved_.clear();
  }

 private:
  explicit StateAside(fs::path dir) : dir_(std::move(dir)) {}
  static std::string aside_name(std::string_view name) { return std::string(name) + ".removing"; }

  fs::path dir_;
  std::vector<std::string> moved_;
};

// What a sign-in may have to put back.
struct PreviousAccount {
  std::optional<AgentConfig> config;       // the supervisor's
  std::optional<std::string> token;        // the supervisor's
  std::optional<std::string> config_file;  // config.json as it was; nothing: none, unread
  bool engine_ran = false;
};

// The login's outcome that the rest of the sign-in works with.
struct NewAccount {
  std::string address;
  std::string username;
  std::string device_name;
  std::string token;
};

// Puts config.json back as the previous account left it.
void put_back_config(Supervisor& s, const PreviousAccount& prev) {
  Result<void> back;
  if (prev.config_file) {
    back = platform::replace_durably(s.state_dir(), "config.json", *prev.config_file);
  } else if (prev.config) {
    back = save_config(*prev.config, s.state_dir());
  } else {
    back = platform::remove_file_below({s.state_dir(), "config.json"});
  }
  if (!back) log().error("can't put config.json back: {}", back.error().text());
}

// Puts the previous account's token back into the keyring, or none when it had none.
runtime::Task<void> put_back_token(Supervisor& s, const PreviousAccount& prev) {
  auto restore = [&s, &prev]() -> Result<void> {
    if (prev.token) return secret::store_token(s.tokens(), *prev.token);
    Result<bool> removed = s.tokens().remove();
    if (!removed) return fail(removed.error());
    return {};
  };
  Result<void> back = co_await runtime::run_blocking(s.shell_runtime().blocking_pool(), restore);
  if (!back) log().error("can't put the previous sign-in token back: {}", back.error().text());
}

// Starts the previous account's engine again when the sign-in stopped it.
runtime::Task<void> restart_previous(Supervisor& s, const PreviousAccount& prev) {
  if (!prev.engine_ran) co_return;
  auto restart = [&s] { s.restart_engine(); };
  co_await runtime::run_blocking(s.shell_runtime().blocking_pool(), restart);
}

// Logs the token out on the server; a failure is only logged.
runtime::Task<void> revoke(Supervisor& s, const std::string& address, const std::string& token) {
  Result<api::ApiClient> client = api::new_api_client(address, token, s.api_options());
  if (!client) co_return;
  Result<void> revoked = co_await api::logout(*client);
  if (!revoked)
    log().warn("couldn't revoke the token on the server: {}", revoked.error().message());
}

// The sign-in from the engine's stop on, once the login gave a token.
runtime::Task<Result<void>> adopt_account(AppHandle& app, Supervisor& s, NewAccount account) {
  PreviousAccount prev;
  prev.engine_ran = s.lock_state()->engine.has_value();
  co_await s.stop_engine();
  {
    StateGuard state = s.lock_state();
    if (state->config) prev.config = clone_agent_config(*state->config);
    prev.token = state->token;
  }
  if (Result<std::string> file =
          platform::read_whole_file(s.state_dir() / "config.json", platform::Follow::No)) {
    prev.config_file = std::move(*file);
  }
  const bool first = !prev.config;
  const bool same = prev.config && prev.config->server_url == account.address &&
                    prev.config->username == account.username;
  AgentConfig next = same
                         ? clone_agent_config(*prev.config)
                         : new_agent_config(account.address, account.username, account.device_name);
  next.device_name = account.device_name;

  if (Result<void> saved = save_config(next, s.state_dir()); !saved) {
    co_await restart_previous(s, prev);
    co_return fail(saved.error().text());
  }
  auto store = [&s, &account] { return secret::store_token(s.tokens(), account.token); };
  Result<void> stored = co_await runtime::run_blocking(s.shell_runtime().blocking_pool(), store);
  if (!stored) {
    // A token kept nowhere could never be revoked later: it ends on the server now.
    co_await revoke(s, account.address, account.token);
    put_back_config(s, prev);
    co_await restart_previous(s, prev);
    co_return fail("can't store the sign-in token in the keyring: " + stored.error().text());
  }
  // Another account, or a configuration made anew, never inherits an engine state.
  if (!same) {
    Result<StateAside> aside = StateAside::move(s.state_dir());
    if (!aside) {
      co_await put_back_token(s, prev);
      put_back_config(s, prev);
      co_await restart_previous(s, prev);
      co_return fail("can't remove the previous account's sync state: " + aside.error().text());
    }
    // Without a readable previous configuration nothing tells whose state this is.
    if (first) {
      aside->keep();
    } else {
      aside->remove();
    }
  }
  {
    StateGuard state = s.lock_state();
    state->config = std::move(next);
    state->token = account.token;
    state->token_pending = false;
    state->stopped_status.reset();
    state->announced.reset();
  }
  if (!same) s.clear_profile();
  if (first) {
    if (Result<void> on = app.start_at_login().enable(); !on) {
      log().warn("can't turn on start at login: {}", on.error().message());
    }
  }
  // The account is adopted: a start that fails is the status the page shows, never a
  // failed sign-in beside a snapshot that says signed in.
  auto start = [&s] { s.start_or_report(); };
  co_await runtime::run_blocking(s.shell_runtime().blocking_pool(), start);
  s.publish_snapshot();
  s.refresh_profile();
  if (supervisor::Updater* updater = app.updater()) {
    s.shell_runtime().spawn([updater] { return updater->check_for_update(false); });
  }
  co_return Result<void>{};
}

}  // namespace

Result<std::string> normalize_server_address(std::string_view typed) {
  std::string_view text = trim_unicode_space(typed);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return fail("Enter your Zorv server's address");
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  return "https://" + std::string(text);
}

std::string sign_in_error_text(const Error& login_error, std::string_view address) {
  const api::ApiError* e = api::api_error(login_error);
  if (e == nullptr || e->kind != api::ApiError::Kind::Http) {
    return "Can't reach " + std::string(address) + ". Check the address and your connection.";
  }
  if (e->code == "invalid_code") {
    return "That code is wrong. Use the newest code from your app, or a recovery code.";
  }
  if (e->code == "two_factor_required") {
    return "two_factor_required: Enter the code from your authenticator app";
  }
  if (e->status == 401) return "Wrong username or password";
  return e->text();
}

Task<Reply> CommandBodies::sign_in(AppHandle& app, Supervisor& s, SignInArgs args) {
  runtime::Semaphore::Permit permit = co_await s.op_lock().acquire();
  Result<std::string> address = normalize_server_address(args.server);
  if (!address) co_return fail(address.error());
  std::string device_name(trim_unicode_space(args.device_name));
  if (device_name.empty()) device_name = s.computer_name();
  Result<api::ApiClient> client = api::new_api_client(*address, std::nullopt, s.api_options());
  if (!client) co_return fail(client.error().text());
  std::string username(trim_unicode_space(args.username));
  std::optional<std::string> code;
  if (args.code && !trim_unicode_space(*args.code).empty()) {
    code = std::string(trim_unicode_space(*args.code));
  }
  // Quitting cancels the login request: the program's end never waits for a server.
  auto request = [client = *client, username, password = args.password, device_name, code] {
    return api::login(client, username, password, device_name, code);
  };
  // Named, as every class-type value in a co_await expression here: g++ 12 destroys such
  // temporaries twice.
  runtime::WatchReceiver<bool> quitting = s.quitting();
  std::optional<Result<api::LoginResponse>> answered =
      co_await supervisor::run_unless<Result<api::LoginResponse>>(
          s.shell_runtime(), std::move(quitting), std::move(request));
  if (!answered) co_return fail("Zorv Sync is quitting");
  Result<api::LoginResponse>& login = *answered;
  if (!login) co_return fail(sign_in_error_text(login.error(), *address));
  if (!login->token) {
    co_return fail("the server didn't return a device token (is it up to date?)");
  }
  NewAccount account{*address, std::move(username), std::move(device_name),
                     std::move(*login->token)};
  Result<void> adopted = co_await adopt_account(app, s, std::move(account));
  permit.release();
  if (!adopted) co_return fail(adopted.error());
  co_return snapshot_reply(s);
}

Task<Reply> CommandBodies::sign_out(AppHandle&, Supervisor& s) {
  {
    runtime::Semaphore::Permit permit = co_await s.op_lock().acquire();
    co_await s.stop_engine();
    std::optional<supervisor::Session> session;
    {
      StateGuard state = s.lock_state();
      std::optional<std::string> token = std::exchange(state->token, std::nullopt);
      state->token_pending = false;
      if (state->config && token) session = supervisor::Session{state->config->server_url, *token};
    }
    // The token has left the supervisor: nothing sends it again after this request.
    if (session) co_await revoke(s, session->server_url, session->token);
    // The stored update holds the old server's address and token.
    std::optional<supervisor::PendingUpdate> no_update;
    co_await s.store_pending_update(std::move(no_update));
    auto forget = [&s] { secret::delete_token(s.tokens()); };
    co_await runtime::run_blocking(s.shell_runtime().blocking_pool(), forget);
    {
      StateGuard state = s.lock_state();
      state->status.reset();
      state->stopped_status.reset();
      state->progress.reset();
    }
    // The picture and accent are the signed-out user's: a signed-out window shows neither.
    s.clear_profile();
    s.publish_snapshot();
  }
  co_return snapshot_reply(s);
}

}  // namespace zorv::commands
