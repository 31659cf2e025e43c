// The desktop program's owner of the sync engine. Exactly one exists, shared by every
// command, tray action and background task. It keeps the configuration, the device
// token, the running engine's record with its latest status and progress, the update
// state and a few per-user items, and runs the engine's life: start-up, start, restart
// and a stop that is bounded by 5 s, however stuck the engine is.
//
// Locks, always taken in this order: `op_lock` (async, FIFO: every operation that
// changes the configuration or the engine's existence holds it across its awaits), the
// start lock (engine starts, blocking), the state mutex (short copies and
// replacements only, never across an await or a wait for the engine thread), then the
// update-state, avatar and accent mutexes. A thread that fails while holding one of the
// mutexes unwinds and releases it; the next holder finds the data as it was left.
//
// Two engines never run on one state.db: starts are serialised, and a start waits for
// the thread of an engine that did not stop in time (at most 5 s more) before it opens
// a new one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client_options.h"
#include "engine/face.h"
#include "model/config.h"
#include "model/error.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/watch.h"
#include "secret/secret_store.h"
#include "shell/plugins.h"
#include "supervisor/shell.h"
#include "supervisor/snapshot.h"
#include "supervisor/update_state.h"

namespace zorv::supervisor {

class Supervisor;

inline constexpr runtime::Millis kStopLimit{5'000};
inline constexpr const char* kCommandNotTaken = "the sync engine didn't take a command within 5 s";
inline constexpr const char* kStillStopping = "the previous sync engine is still stopping";
// A keyring that is locked or not there yet is asked again after 1 s, then after twice
// the last wait (at most 30 s), for 5 minutes.
inline constexpr runtime::Millis kTokenRetryFirst{1'000};
inline constexpr runtime::Millis kTokenRetryMost{30'000};
inline constexpr runtime::Millis kTokenRetryFor{300'000};
// A second unexpected end of the engine within this time leaves it stopped.
inline constexpr runtime::Millis kRestartWindow{60'000};

// What the supervisor passes to an engine it starts.
struct EngineStart {
  AgentConfig config;
  std::string token;
  engine::EngineOptions options;
};

// Makes the opener of an engine: the real one (open_engine and its run loop) or a
// test's stand-in.
using EngineOpenerFactory = std::function<engine::EngineOpener(EngineStart)>;

// The forwarding of an engine's status, progress and transfer values, run on that
// engine's runtime beside its run loop, with the engine's watches and its generation.
using EngineForwarder =
    std::function<runtime::Task<void>(Supervisor&, engine::EngineHandle, uint64_t generation)>;

struct SupervisorOptions {
  std::filesystem::path state_dir;
  Shell* shell = nullptr;                 // outlives the supervisor
  secret::SecretStore* tokens = nullptr;  // outlives the supervisor
  // The shell's async runtime: background tasks run there, blocking work on its pool.
  runtime::Runtime* runtime = nullptr;
  // Times the stop limit, the wait for an old engine thread, the restart window and the
  // limits of the event forwarding.
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  EngineOpenerFactory open_engine;  // empty: the real engine
  EngineForwarder forward;          // empty: nothing runs beside the engine
  // Changes the options of every engine started (tests: proxies, the engine's clock).
  std::function<void(engine::EngineOptions&)> adjust_engine;
  // The computer's default device name; empty: default_device_name.
  std::function<std::string()> computer_name;
  // Starts a named thread (the crash-reporting start_thread); empty: a plain thread.
  std::function<std::thread(std::string, std::function<void()>)> start_thread;
  // Shows the desktop notifications (outlives the supervisor); null: none are shown.
  shell::Notifier* notifier = nullptr;
};

// The notifications already shown: conflicts and held folders by key, and the sign-out.
struct Announced {
  std::set<std::string> conflicts;
  std::set<std::string> holds;
  bool signed_out = false;
};

// The running engine: its handle, its thread and the generation of its start.
struct RunningEngine {
  engine::EngineHandle handle;
  std::unique_ptr<engine::EngineThread> thread;
  uint64_t generation = 0;
};

struct SupervisorState {
  std::optional<engine::Status> status;  // the running engine's latest; cleared at each start
  std::optional<AgentConfig> config;
  std::optional<std::string> token;
  std::optional<engine::Progress> progress;  // cleared at each start
  std::optional<Announced> announced;
  std::optional<RunningEngine> engine;
  uint64_t generation = 0;  // engine starts so far
  // The status shown while the engine stays stopped after ending by itself twice.
  std::optional<engine::Status> stopped_status;
  // With a configuration, the token is still being read from the keyring: the snapshot
  // says signed in (the page shows the start), no engine runs yet.
  bool token_pending = false;

  bool signed_in() const { return config.has_value() && token.has_value(); }
  // Signed in, or about to be once the keyring answers.
  bool signed_in_or_pending() const { return config.has_value() && (token || token_pending); }
};

// The state mutex's guard, handed out by lock_state().
class StateGuard {
 public:
  SupervisorState* operator->() const { return state_; }
  SupervisorState& operator*() const { return *state_; }

 private:
  friend class Supervisor;
  StateGuard(std::mutex& mu, SupervisorState& state) : lock_(mu), state_(&state) {}
  std::unique_lock<std::mutex> lock_;
  SupervisorState* state_;
};

// The server address and device token of a signed-in supervisor.
struct Session {
  std::string server_url;
  std::string token;
  bool operator==(const Session&) const = default;
};

// The engine's state files in the state folder: what another account must not inherit.
inline constexpr std::array<const char*, 4> kEngineStateFiles{"state.db", "state.db-wal",
                                                              "state.db-shm", "status.json"};

// The user's picture as the snapshot carries it, and the profile value it was fetched for.
struct CachedAvatar {
  std::string source;    // empty: not from a profile
  std::string data_url;  // "data:image/webp;base64,..."
};

// A file of the engine's state that could not be removed.
struct RemoveFailure {
  std::string name;
  Error error;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
  struct Tag {};

 public:
  static std::shared_ptr<Supervisor> create(SupervisorOptions options);
  Supervisor(Tag, SupervisorOptions options);
  // Stops the engine and joins every engine thread: they must be able to end.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const std::filesystem::path& state_dir() const { return options_.state_dir; }
  // What the background tasks (forwarding, status changes, commands) work with: the
  // shell, its async runtime (blocking work goes to its pool), the supervisor's clock
  // and the notification plugin (or null).
  Shell& desktop() const { return *options_.shell; }
  runtime::Runtime& shell_runtime() const { return *options_.runtime; }
  runtime::Clock& clock() const { return *options_.clock; }
  shell::Notifier* notifier() const { return options_.notifier; }
  secret::SecretStore& tokens() { return *options_.tokens; }
  // The settings of the program's own server requests: those of the engine's client.
  api::ApiClientOptions api_options() const { return engine_options().api; }
  // The computer's default device name (the options' seam, else default_device_name).
  std::string computer_name() const;
  runtime::Semaphore& op_lock() { return op_lock_; }
  StateGuard lock_state() { return StateGuard(state_mu_, state_); }

  // --- Life cycle ---

  // At start-up, off the main thread (it may wait for the keyring): loads config.json and
  // publishes at once, the token still pending. A config.json that exists but can't be
  // read is moved aside ("config.json.damaged-{time}"), logged as an ERROR with the
  // reader's reason, and the signed-out snapshot's status says why and where the file
  // is. With a configuration it reads the token: found, the engine starts (a failure:
  // see start_or_report); none stored, signed out; the keyring failing (locked, not
  // there yet, no answer), the status says so and the token is asked for again with a
  // back-off for 5 minutes, then the start goes on signed out. Publishes; refreshes the
  // profile.
  void start_supervisor();
  // start_supervisor in its two steps: reading config.json and publishing (quick, for the
  // main thread before the window shows), then the token and the engine (blocking).
  void begin_start();
  void finish_start();
  // Starts an engine unless one runs; blocks until it answered. "not signed in" without
  // a configuration or token; "the previous sync engine is still stopping" when the
  // thread of an engine that did not stop in time is still alive 5 s later; else the
  // engine's or the system's error.
  Result<void> start_engine();
  // Starts the engine when signed in and none runs (see start_or_report), then
  // publishes. Blocking.
  void restart_engine();
  // start_engine; a failure is logged as "can't start syncing: {}" and becomes the
  // status shown while no engine runs: an error "Can't start syncing: {error}", or for
  // an old engine still stopping a start "Waiting for the previous sync engine to stop",
  // and then the start is tried again (restart_engine under op_lock) once every such
  // engine's thread has ended. Blocking; publishes nothing.
  void start_or_report();
  // Takes the running engine out, queues Stop and waits for its thread, all within 5 s;
  // past that: WARN "the sync engine didn't stop within 5 s", and the thread is left to
  // end on its own. Never fails; callers hold op_lock.
  runtime::Task<void> stop_engine();
  // The program's end: cancels a sign-in in progress (see quitting), then stop_engine
  // under op_lock.
  runtime::Task<void> shut_down_engine();
  // True once shut_down_engine began: a sign-in waiting for its login request gives up.
  runtime::WatchReceiver<bool> quitting() const { return quitting_rx_; }

  // --- Engine commands ---

  // Queues the command (Configure, Stop and a pause set the interrupt flag first), waiting
  // while the 32 slots are taken. False when the engine has ended: the command is dropped.
  static runtime::Task<bool> send_command(const engine::EngineHandle& handle,
                                          engine::EngineCommand command);
  // Queues the command for the running engine, if any, without a time limit.
  runtime::Task<void> send_to_engine(engine::EngineCommand command);
  // The same for callers that hold op_lock: it waits at most 5 s for a free slot, so
  // that an engine that takes no commands cannot hold op_lock for ever. Then the command
  // is dropped and the result is "the sync engine didn't take a command within 5 s"
  // (logged as a WARN). Without a running engine there is nothing to deliver: success.
  runtime::Task<Result<void>> deliver_to_engine(engine::EngineCommand command);

  // A change of the configuration, for callers that hold op_lock: `next` is saved to
  // config.json, `command` delivered to the running engine, and only then is `next` the
  // supervisor's configuration (published). "not signed in" without a configuration; the
  // write error's text when the save fails; when the engine doesn't take the command,
  // config.json is written back as it was and the delivery's error is the result. On
  // every failure the configuration and the engine stay as they were.
  runtime::Task<Result<void>> commit_config(AgentConfig next, engine::EngineCommand command);

  // The global pause through commit_config, under op_lock.
  runtime::Task<Result<void>> apply_paused(bool paused);
  // Flips the global pause. The current value is read under op_lock, so toggles that
  // overlap each flip what the one before them committed.
  runtime::Task<Result<void>> toggle_paused();

  // --- Copies for commands and the tray ---

  std::optional<Session> session();
  std::optional<std::string> server_url();
  // The local path of a rel of a pair: "not signed in", "that folder isn't synced any
  // more", or "that item isn't inside the synced folder" for a piece ".", ".." or one
  // holding NUL. Empty pieces are skipped.
  Result<std::filesystem::path> pair_local_path(std::string_view pair_id, std::string_view rel);

  // --- Progress, tray, engine state on disk ---

  // Keeps the progress when `generation` is the running engine's; false otherwise.
  bool store_progress(uint64_t generation, std::optional<engine::Progress> progress);
  // Brings the tray up to date without an event.
  void refresh_tray();
  // Removes state.db, state.db-wal, state.db-shm and status.json from the state folder;
  // each file that exists but could not be removed is reported, the others still tried.
  std::vector<RemoveFailure> remove_engine_state();

  // --- Update state ---

  void set_update_state(UpdateState state);
  UpdateState current_update_state();
  // Replaces the slot's content; nothing empties it.
  runtime::Task<void> store_pending_update(std::optional<PendingUpdate> update);
  // Takes the slot's content out, leaving it empty.
  runtime::Task<std::optional<PendingUpdate>> take_pending_update();
  // True, storing the version, when it differs from the last announced one.
  bool mark_update_notified(std::string_view version);

  // The install's claim (update_claim.cpp), tested and taken in one step with the busy
  // test: false while the state is checking, downloading or installing or another
  // install holds it. The install holds it until its run ends.
  bool claim_install();
  void release_install_claim();
  // The start of a check: false (nothing changed) while the state is busy or an install
  // holds its claim; a user-started check then shows "checking" (published).
  bool begin_update_check(bool user_started);
  // The end of a check: the state, and the slot's new content when `slot` is given,
  // written together, or neither while an install holds its claim or the state is
  // downloading or installing. Publishes when written.
  runtime::Task<bool> settle_update_check(UpdateState state,
                                          std::optional<std::optional<PendingUpdate>> slot);

  // --- Snapshot ---

  AppSnapshot build_snapshot();
  // Builds the snapshot, applies it to the tray, then emits it as "snapshot".
  void publish_snapshot();

  // --- Profile (profile.cpp) ---

  // Without a session: clears the picture and the accent (the caller publishes).
  // Otherwise notes the start and fetches the profile in a task of its own on the
  // shell's runtime, which stores and publishes only while that session stays current.
  void refresh_profile();
  // refresh_profile, unless the last fetch started less than a minute ago: false then.
  bool refresh_profile_if_stale();
  // The fetch that refresh_profile spawns, for `session`: the profile, then the picture
  // when the profile names another one than the cached; silent on every failure. It
  // finds the supervisor again only to store.
  static runtime::Task<void> fetch_profile(std::weak_ptr<Supervisor> self, Session session,
                                           api::ApiClientOptions api);
  // Forgets the picture and the accent (sign-out, another account); the caller publishes.
  void clear_profile();
  // Replace the cached avatar (a data address, of no profile value) and the accent
  // colour name, each under its own mutex; the caller publishes.
  void store_avatar(std::optional<std::string> data_address);
  void store_accent(std::optional<std::string> accent);

 private:
  engine::EngineOptions engine_options() const;
  // apply_paused and toggle_paused: `decide` maps the committed pause to the next one.
  runtime::Task<Result<void>> change_paused(std::function<bool(bool)> decide);
  // config.json as start_supervisor reads it: nothing when missing or damaged.
  std::optional<AgentConfig> read_config_at_start();
  // One read of the pending token: true when that settled it (found, none stored, or a
  // failure on the `last` try), false when the keyring failed and will be asked again.
  bool read_token_once(bool last);
  // The back-off of the token's reads, on the shell's runtime.
  static runtime::Task<void> retry_token(std::weak_ptr<Supervisor> self,
                                         runtime::WatchReceiver<bool> alive);
  // The end of engine `generation`'s thread, on that thread: hands the check on to the
  // shell's runtime.
  static void engine_thread_ended(const std::weak_ptr<Supervisor>& self, uint64_t generation);
  runtime::Task<void> handle_engine_end(uint64_t generation);
  // Waits, blocking, for threads of engines that did not stop in time; false when one is
  // still alive after 5 s.
  bool wait_for_stopping_engines();
  // Whether `session` is still the supervisor's; the caller holds the state mutex.
  bool holds_session(const Session& session) const;

  SupervisorOptions options_;
  runtime::WatchSender<bool> quitting_tx_;
  runtime::WatchReceiver<bool> quitting_rx_;
  // Never changed: the watch closes when the supervisor goes, which ends the background
  // waits (the keyring's back-off, a start behind a stopping engine) that hold only this.
  runtime::WatchSender<bool> alive_tx_;
  runtime::WatchReceiver<bool> alive_rx_;
  std::mutex start_mu_;
  std::mutex state_mu_;
  SupervisorState state_;
  runtime::Semaphore op_lock_{1};
  // Threads of engines that did not stop within the limit (under state_mu_).
  std::vector<std::unique_ptr<engine::EngineThread>> stopping_;
  // When the engine last ended by itself (under state_mu_).
  std::optional<runtime::Millis> last_unexpected_end_;

  std::mutex update_mu_;
  UpdateState update_;
  bool install_claimed_ = false;  // under update_mu_
  runtime::Semaphore pending_lock_{1};
  std::optional<PendingUpdate> pending_update_;  // under pending_lock_
  std::mutex notified_mu_;
  std::optional<std::string> notified_version_;
  std::mutex avatar_mu_;
  std::optional<CachedAvatar> avatar_;
  std::mutex accent_mu_;
  std::optional<std::string> accent_;
  // Counts store_accent calls: a profile answer asked for before the latest of them
  // is older than the colour the user just set, so it leaves the accent alone.
  uint64_t accent_stores_ = 0;  // under accent_mu_
  std::mutex profile_mu_;
  std::optional<runtime::Millis> profile_refreshed_at_;
};

}  // namespace zorv::supervisor
