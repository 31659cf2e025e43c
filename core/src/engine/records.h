// The engine's plain records: what it tells the rest of the application (the `Status`
// with its pair views, activity, conflicts and problems; the progress of a pass and of
// a transfer), what it is told (`EngineCommand`), and its own work items
// (`PendingEntry`, `RetryState`). The JSON writers keep each record's key order, which
// is the order of status.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/config.h"
#include "runtime/clock.h"

namespace zorv::engine {

// Why a pair waits for the user.
struct Hold {
  enum class Kind : uint8_t { LocalMissing, RemoteMissing, Deletes };
  Kind kind = Kind::LocalMissing;
  uint64_t count = 0;  // Deletes: the files the withheld deletions would remove
  // Deletes: the withheld deletions are of files here that the server no longer lists
  // (else of files deleted here, on the server).
  bool here = false;

  static Hold local_missing() { return {Kind::LocalMissing}; }
  static Hold remote_missing() { return {Kind::RemoteMissing}; }
  static Hold deletes(uint64_t count) { return {Kind::Deletes, count}; }
  static Hold deletes_here(uint64_t count) { return {Kind::Deletes, count, true}; }
  bool is_deletes_here() const { return kind == Kind::Deletes && here; }
  bool operator==(const Hold&) const = default;
};

// One entry of the activity list.
struct Activity {
  int64_t at = 0;    // ms since 1970
  std::string pair;  // pair id, or empty
  std::string rel;   // the item's rel, or empty
  std::string kind;  // "info", "error", "move", "up", "down", "trash", "delete", "conflict"
  std::string text;  // a capitalised sentence
  bool operator==(const Activity&) const = default;
};

struct ConflictView {
  std::string pair;
  std::string rel;
  std::string conflict_id;
  bool operator==(const ConflictView&) const = default;
};

struct ProblemView {
  std::string pair;
  std::string rel;
  std::string reason;
  bool operator==(const ProblemView&) const = default;
};

// One pair as the status shows it.
struct PairView {
  std::string id;
  std::filesystem::path local_path;
  std::string remote_path;
  Mode mode = Mode::TwoWay;
  bool paused = false;  // the pair's own flag
  std::optional<Hold> hold;
  PairState state = PairState::Waiting;
  std::optional<int64_t> last_sync;
  uint64_t conflicts = 0;
  uint64_t problems = 0;
  bool operator==(const PairView&) const = default;
};

// The engine's snapshot, and the content of status.json.
struct Status {
  EngineState state = EngineState::Starting;
  std::string detail;
  bool online = false;
  bool signed_out = false;
  bool paused = false;
  std::vector<PairView> pairs;
  std::vector<ConflictView> conflicts;
  std::vector<ProblemView> problems;
  std::optional<int64_t> last_sync;
  std::vector<Activity> activity;  // newest first
  uint64_t uploads = 0;
  uint64_t downloads = 0;
  uint64_t copies = 0;
  bool busy = false;  // a pass is running
  bool operator==(const Status&) const = default;
};

// The pass in progress.
struct Progress {
  std::string pair;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  uint64_t bytes_moving = 0;
  uint64_t uploads = 0;
  uint64_t downloads = 0;
  int64_t started_at = 0;  // ms since 1970
  Phase phase = Phase::Checking;
  bool operator==(const Progress&) const = default;
};

// The transfer in progress.
struct TransferProgress {
  std::string pair;
  std::string rel;
  bool upload = false;
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const TransferProgress&) const = default;
};

// A path that the next pair pass must look at. Entries order by kind (folder entries
// first), then by rel in byte order.
struct PendingEntry {
  enum Kind : uint64_t {
    Folder = 0,  // the rel and everything under it; the empty rel is the whole pair
    File = 1,    // the one item at rel
  };
  uint64_t kind = Folder;
  std::string rel;

  static PendingEntry folder(std::string rel) { return {Folder, std::move(rel)}; }
  static PendingEntry file(std::string rel) { return {File, std::move(rel)}; }
  auto operator<=>(const PendingEntry&) const = default;
};

// An item that failed and is tried again; instants of the engine's monotonic clock.
struct RetryState {
  runtime::Millis first_seen{0};
  runtime::Millis deadline{0};
  uint32_t attempts = 0;
  bool active = true;  // waiting to be retried
  // Put off, not failed: the file is still being written or open in another program.
  bool deferred = false;
  // A file that stays busy past the waiting limit is read only once per back-off
  // period: the period's length (growing) and its end.
  runtime::Millis busy_backoff{0};
  runtime::Millis busy_until{0};
  bool operator==(const RetryState&) const = default;
};

// The commands of the supervisor, in their variant order.
namespace command {
struct SyncNow {};
struct SetPaused {
  bool paused = false;
};
struct ConfirmDeletes {
  std::string pair_id;
};
struct RestoreDeletes {
  std::string pair_id;
};
struct Configure {
  AgentConfig config;
};
struct Stop {};
}  // namespace command

using EngineCommand = std::variant<command::SyncNow, command::SetPaused, command::ConfirmDeletes,
                                   command::RestoreDeletes, command::Configure, command::Stop>;

// JSON forms, keys in each record's order. Local paths are written as text; texts that
// are not valid UTF-8 make dumping fail (nlohmann's strict default).
void to_json(nlohmann::ordered_json& j, const Hold& h);
void to_json(nlohmann::ordered_json& j, const Activity& a);
void to_json(nlohmann::ordered_json& j, const ConflictView& c);
void to_json(nlohmann::ordered_json& j, const ProblemView& p);
void to_json(nlohmann::ordered_json& j, const PairView& p);
void to_json(nlohmann::ordered_json& j, const Status& s);

}  // namespace zorv::engine
