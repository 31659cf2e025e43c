/*
 * Builds an engine that is not running yet, together with its handle. open_engine takes the steps
 * that can fail first (folder, database, API client), then makes the channels and splits their
 * ends between the Engine and the EngineHandle. The helpers below build each pair's starting
 * state, find a pair folder's canonical path, and make and recognise the error with which a long
 * step gives way to a command.
 */
#include "engine/base/engine.h"

#include <system_error>

#include "platform/system.h"

namespace zorv::engine {

Engine::Engine(AgentConfig c, api::ApiClient a, EngineOptions o, StateDb d)
    : config(std::move(c)), api(std::move(a)), options(std::move(o)), db(std::move(d)) {}

Result<OpenedEngine> open_engine(AgentConfig config, std::optional<std::string> token,
                                 EngineOptions options) {
  std::error_code ec;
  // A folder that already exists sets no error, so a later start passes here too.
  std::filesystem::create_directories(options.state_folder, ec);
  if (ec) return fail(Error::from_code(ec, "creating the state folder"));

  Result<StateDb> db = open_state_db(options.state_folder / "state.db");
  if (!db) return fail(std::move(db).error().wrap("opening the state database"));

  // A failure here drops the database again.
  Result<api::ApiClient> api =
      api::new_api_client(config.server_url, std::move(token), options.api);
  if (!api) return fail(std::move(api).error());

  auto status = runtime::Watch<Status>::make(Status{});
  auto progress = runtime::Watch<std::optional<Progress>>::make(std::nullopt);
  auto transfer = runtime::Watch<std::optional<TransferProgress>>::make(std::nullopt);
  auto stop = runtime::Watch<bool>::make(false);
  auto commands = runtime::Channel<EngineCommand>::make(kCommandSlots);
  runtime::SharedFlag waiting = runtime::make_shared_flag(false);

  // Reads config.pairs, so it has to run before config is moved into the engine on the next line.
  std::vector<PairRuntime> pairs = new_pair_states(config.pairs);
  Engine engine(std::move(config), std::move(*api), std::move(options), std::move(*db));
  engine.status_tx = std::move(status.sender);
  engine.progress_tx = std::move(progress.sender);
  engine.transfer_tx = std::move(transfer.sender);
  engine.command_waiting = waiting;
  engine.stop_rx = std::move(stop.receiver);
  engine.pairs = std::move(pairs);

  EngineHandle handle{std::move(commands.sender),
                      std::move(status.receiver),
                      std::move(progress.receiver),
                      std::move(transfer.receiver),
                      waiting,
                      std::move(stop.sender)};
  return OpenedEngine{std::move(engine), std::move(handle), std::move(commands.receiver)};
}

std::vector<PairRuntime> new_pair_states(const std::vector<PairConfig>& pairs) {
  std::vector<PairRuntime> out;
  out.reserve(pairs.size());
  for (const PairConfig& p : pairs) out.push_back(new_pair_state(p));
  return out;
}

PairRuntime new_pair_state(PairConfig pair) {
  PairRuntime rt;
  // The ignore rules and the root both come from pair.local_path, so they are read before `pair`
  // is moved into the runtime below.
  rt.ignore = std::make_shared<const IgnoreRules>(load_ignore_file(pair.local_path));
  rt.resolved_root = resolve_root(pair.local_path);
  rt.pending.push_back(PendingEntry::folder(""));
  rt.config = std::move(pair);
  return rt;
}

std::optional<std::filesystem::path> resolve_root(const std::filesystem::path& folder) {
  Result<std::filesystem::path> canonical = platform::canonical_path(folder);
  if (!canonical) return std::nullopt;
  // Compares the paths as written, not the folders they name: /x/./dir differs from /x/dir and
  // gives the canonical form.
  if (*canonical == folder) return std::nullopt;
  return std::move(*canonical);
}

void queue_pending(PairRuntime& pair, PendingEntry entry) {
  pair.pending.push_back(std::move(entry));
}

Error interrupted_error() {
  return Error::with_detail("stopped for a waiting command", Interrupted{});
}

// Looks for the detail, not the text, so the error is still recognised after callers have wrapped
// it with context.
bool is_interrupted(const Error& e) { return e.find<Interrupted>() != nullptr; }

}  // namespace zorv::engine
