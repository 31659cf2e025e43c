// The web UI's whole view of the program (`AppSnapshot`) and the JSON form of every
// record the program sends to the web UI. These forms are the contract with the page:
// compact (no whitespace between tokens), keys in the order written here, every key
// always present, null for an absent value. The golden files in testdata/golden hold
// one example of each form; the web UI's tests read them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/face.h"
#include "model/config.h"
#include "model/error.h"
#include "supervisor/update_state.h"

namespace zorv::supervisor {

inline constexpr const char* kSnapshotEvent = "snapshot";

struct AppSnapshot {
  bool signed_in = false;   // a configuration and a device token are both held
  std::string server_url;   // "" without a configuration
  std::string username;     // "" without a configuration
  std::string device_name;  // without a configuration: the computer's name
  std::string computer_name;
  std::vector<PairConfig> pairs;
  bool paused = false;
  TransferOrder order = TransferOrder::Path;
  std::optional<engine::Status> status;  // only while an engine runs and has sent one
  std::optional<engine::Progress> progress;
  std::string version;
  std::string state_dir;  // as text; bytes that are not UTF-8 shown as U+FFFD
  UpdateState update;
  std::optional<std::string> avatar;  // a data address
  std::optional<std::string> accent;
};

// One server folder of the folder listing, with the other computers that sync it.
struct RemoteFolder {
  std::string name;
  std::string path;
  std::vector<std::string> computers;
};

// Keys: signedIn, serverUrl, username, deviceName, computerName, pairs, paused, order,
// status, progress, version, stateDir, update, avatar, accent. A pair whose local path
// is not valid UTF-8 fails with "path contains invalid UTF-8 characters".
Result<nlohmann::ordered_json> snapshot_json(const AppSnapshot& snapshot);

// pair, phase, done, total, bytesDone, bytesTotal, bytesMoving, uploads, downloads, startedAt.
nlohmann::ordered_json progress_json(const engine::Progress& progress);
// pair, rel, upload, done, total.
nlohmann::ordered_json transfer_json(const engine::TransferProgress& transfer);
// name, path, computers.
nlohmann::ordered_json remote_folder_json(const RemoteFolder& folder);
// {"kind":"localMissing"}, {"kind":"remoteMissing"}, {"kind":"deletes","count":n}.
nlohmann::ordered_json hold_json(const engine::Hold& hold);

// The form by which the supervisor recognises a hold already announced:
// "LocalMissing", "RemoteMissing", "Deletes { count: n }".
std::string hold_debug_text(const engine::Hold& hold);

// The compact text of a payload. A text that is not valid UTF-8 fails with "text contains
// invalid UTF-8 characters".
Result<std::string> compact_text(const nlohmann::ordered_json& payload);

// The argument of the set-order command: exactly "path", "newest" or "smallest".
Result<TransferOrder> parse_transfer_order(const nlohmann::json& value);

}  // namespace zorv::supervisor
