// The supervisor's operations for the commands, the tray and the updater.
#include <utility>

#include "config/config.h"
#include "logging/log.h"
#include "model/rel.h"
#include "model/text.h"
#include "platform/file_io.h"
#include "supervisor/supervisor.h"
#include "supervisor/within.h"
#include "zorv/version.h"

namespace zorv::supervisor {

using runtime::Millis;
using runtime::Task;

// Takes the handle by itself and touches no supervisor state, so it needs no lock. It may wait
// while the engine's channel is full; false means that the channel is closed.
Task<bool> Supervisor::send_command(const engine::EngineHandle& handle,
                                    engine::EngineCommand command) {
  co_return co_await handle.send_command(std::move(command));
}

// Copies the handle out under state_mu_ and sends after the lock is gone, since a wait for a free
// slot must not block everyone who reads the state. Without an engine the command is dropped, and
// the caller isn't told whether it was taken.
Task<void> Supervisor::send_to_engine(engine::EngineCommand command) {
  std::optional<engine::EngineHandle> handle;
  {
    std::lock_guard lock(state_mu_);
    if (state_.engine) handle = state_.engine->handle;
  }
  if (!handle) co_return;
  co_await send_command(*handle, std::move(command));
}

// Like send_to_engine, but the wait ends at kStopLimit and running out of time is an error. No
// engine counts as success: there is nobody to tell, and commit_config has already saved the file.
Task<Result<void>> Supervisor::deliver_to_engine(engine::EngineCommand command) {
  std::optional<engine::EngineHandle> handle;
  {
    std::lock_guard lock(state_mu_);
    if (state_.engine) handle = state_.engine->handle;
  }
  if (!handle) co_return Result<void>{};
  runtime::Clock& clock = *options_.clock;
  // Named, as every class-type value in a co_await expression here: g++ 12 destroys
  // such temporaries twice.
  auto send = [handle = std::move(*handle), command = std::move(command)]() mutable {
    return send_command(handle, std::move(command));
  };
  // The outer optional is empty only when the time ran out. A false inside it, from a closed
  // channel, isn't treated as an error here.
  std::optional<bool> sent = co_await run_within<bool>(*options_.runtime, clock,
                                                       clock.now() + kStopLimit, std::move(send));
  if (!sent) {
    logging::logger(logging::kSupervisorTarget).warn("{}", kCommandNotTaken);
    co_return fail(kCommandNotTaken);
  }
  co_return Result<void>{};
}

// Works in three steps, file, engine, memory, so that state_.config changes only once both others
// have succeeded. change_paused calls it with op_lock_ held; otherwise another change could slip
// in between the copy of the previous configuration and the final store.
Task<Result<void>> Supervisor::commit_config(AgentConfig next, engine::EngineCommand command) {
  AgentConfig previous;
  {
    std::lock_guard lock(state_mu_);
    if (!state_.config) co_return fail("not signed in");
    previous = clone_agent_config(*state_.config);
  }
  // Nothing has been sent or changed in memory yet, so a failed save needs no undoing.
  if (Result<void> saved = save_config(next, options_.state_dir); !saved) {
    co_return fail(saved.error().message());
  }
  // The engine runs the configuration it was sent: one it never got must not stay in
  // config.json, where the next start would find it.
  if (Result<void> delivered = co_await deliver_to_engine(std::move(command)); !delivered) {
    if (Result<void> back = save_config(previous, options_.state_dir); !back) {
      logging::logger(logging::kSupervisorTarget)
          .error("can't put config.json back: {}", back.error().text());
    }
    co_return delivered;
  }
  {
    std::lock_guard lock(state_mu_);
    state_.config = std::move(next);
  }
  // Runs after the block above has released state_mu_, because build_snapshot locks it again.
  publish_snapshot();
  co_return Result<void>{};
}

Task<Result<void>> Supervisor::apply_paused(bool paused) {
  return change_paused([paused](bool) { return paused; });
}

Task<Result<void>> Supervisor::toggle_paused() {
  return change_paused([](bool now) { return !now; });
}

// Asks `decide` only once op_lock_ is held, so each toggle starts from the result of the one
// before. With paused false, two quick toggles give true and then false; had both read the flag
// first, both would give true. The permit lasts until commit_config has finished.
Task<Result<void>> Supervisor::change_paused(std::function<bool(bool)> decide) {
  runtime::Semaphore::Permit permit = co_await op_lock_.acquire();
  AgentConfig next;
  {
    std::lock_guard lock(state_mu_);
    if (!state_.config) co_return fail("not signed in");
    next = clone_agent_config(*state_.config);
  }
  const bool paused = decide(next.paused);
  next.paused = paused;
  // Sent and published under op_lock, so that the engine sees the toggles in the order
  // config.json got them.
  engine::EngineCommand command = engine::command::SetPaused{paused};
  co_return co_await commit_config(std::move(next), std::move(command));
}

// Returns copies taken under one lock, so the address and the token belong together even if the
// account changes right afterwards.
std::optional<Session> Supervisor::session() {
  std::lock_guard lock(state_mu_);
  if (!state_.config || !state_.token) return std::nullopt;
  return Session{state_.config->server_url, *state_.token};
}

std::optional<std::string> Supervisor::server_url() {
  std::lock_guard lock(state_mu_);
  if (!state_.config) return std::nullopt;
  return state_.config->server_url;
}

// Ids are compared exactly, and the first pair that matches decides. The path is built from the
// configuration alone; an unknown id and a path that leaves the folder give different errors.
Result<std::filesystem::path> Supervisor::pair_local_path(std::string_view pair_id,
                                                          std::string_view rel) {
  std::lock_guard lock(state_mu_);
  if (!state_.config) return fail("not signed in");
  for (const PairConfig& pair : state_.config->pairs) {
    if (pair.id != pair_id) continue;
    std::optional<std::filesystem::path> path = local_path(pair.local_path, rel);
    if (!path) return fail("that item isn't inside the synced folder");
    return *path;
  }
  return fail("that folder isn't synced any more");
}

// The generation tells a late report of a stopped engine from one of its successor. True means
// that the report was accepted, even when it was nullopt and cleared the progress.
bool Supervisor::store_progress(uint64_t generation, std::optional<engine::Progress> progress) {
  std::lock_guard lock(state_mu_);
  if (!state_.engine || state_.engine->generation != generation) return false;
  state_.progress = std::move(progress);
  return true;
}

void Supervisor::refresh_tray() { options_.shell->apply_tray(build_snapshot()); }

// Goes on after a failure, so one stuck file doesn't keep the others; the result is empty when all
// are gone.
std::vector<RemoveFailure> Supervisor::remove_engine_state() {
  std::vector<RemoveFailure> failures;
  for (const char* name : kEngineStateFiles) {
    // A missing file counts as removed.
    Result<void> removed = platform::remove_file_below({options_.state_dir, name});
    if (!removed) failures.push_back({name, std::move(removed).error()});
  }
  return failures;
}

void Supervisor::set_update_state(UpdateState state) {
  {
    std::lock_guard lock(update_mu_);
    update_ = std::move(state);
  }
  // update_mu_ must be free here: build_snapshot takes it through current_update_state.
  publish_snapshot();
}

UpdateState Supervisor::current_update_state() {
  std::lock_guard lock(update_mu_);
  return update_;
}

Task<void> Supervisor::store_pending_update(std::optional<PendingUpdate> update) {
  runtime::Semaphore::Permit permit = co_await pending_lock_.acquire();
  pending_update_ = std::move(update);
}

Task<std::optional<PendingUpdate>> Supervisor::take_pending_update() {
  runtime::Semaphore::Permit permit = co_await pending_lock_.acquire();
  // The exchange empties the slot as well; a plain move would leave an optional that still has a
  // value, and the next call would hand out a moved-from update.
  co_return std::exchange(pending_update_, std::nullopt);
}

// Remembers just the latest version, so going from 1.2.0 to 1.3.0 and back answers true each time.
// Test and store share one lock, so two callers can't both announce the same version.
bool Supervisor::mark_update_notified(std::string_view version) {
  std::lock_guard lock(notified_mu_);
  if (notified_version_ == version) return false;
  notified_version_ = std::string(version);
  return true;
}

// Holds state_mu_ throughout and takes the update, avatar and accent mutexes inside it, in that
// order. Code that holds one of those must not call this or lock state_mu_.
AppSnapshot Supervisor::build_snapshot() {
  AppSnapshot s;
  std::lock_guard state(state_mu_);
  const std::string computer = computer_name();
  if (state_.config) {
    const AgentConfig& c = *state_.config;
    s.signed_in = state_.token.has_value() || state_.token_pending;
    s.server_url = c.server_url;
    s.username = c.username;
    s.device_name = c.device_name;
    s.pairs = c.pairs;
    s.paused = c.paused;
    s.order = c.order;
  } else {
    s.device_name = computer;
  }
  s.computer_name = computer;
  if (state_.engine) {
    s.status = state_.status;
    s.progress = state_.progress;
  } else {
    // Status and progress left over in state_ from an earlier engine are ignored while none runs.
    s.status = state_.stopped_status;
  }
  s.version = std::string(kVersion);
  // A path may hold any bytes, but JSON text must be UTF-8, so invalid ones are replaced.
  s.state_dir = lossy_utf8(options_.state_dir.string());
  s.update = current_update_state();
  std::lock_guard avatar(avatar_mu_);
  if (avatar_) s.avatar = avatar_->data_url;
  std::lock_guard accent(accent_mu_);
  s.accent = accent_;
  return s;
}

void Supervisor::publish_snapshot() {
  const AppSnapshot snapshot = build_snapshot();
  options_.shell->apply_tray(snapshot);
  Result<nlohmann::ordered_json> json = snapshot_json(snapshot);
  // If the snapshot can't be turned into text, the event is left out; the tray has been updated by
  // then.
  if (!json) return;
  Result<std::string> text = compact_text(*json);
  if (!text) return;
  options_.shell->emit(kSnapshotEvent, std::move(*text));
}

std::string Supervisor::computer_name() const {
  return options_.computer_name ? options_.computer_name() : default_device_name();
}

void Supervisor::store_avatar(std::optional<std::string> data_address) {
  std::lock_guard lock(avatar_mu_);
  avatar_.reset();
  if (data_address) avatar_ = CachedAvatar{"", std::move(*data_address)};
}

void Supervisor::store_accent(std::optional<std::string> accent) {
  std::lock_guard lock(accent_mu_);
  accent_ = std::move(accent);
  // fetch_profile compares this count with the one it read before its request, and leaves the
  // accent alone if a store came in between.
  ++accent_stores_;
}

}  // namespace zorv::supervisor
