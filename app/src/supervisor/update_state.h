// What the updater tells the rest of the program: the update state shown in the
// snapshot and the tray, and the update found by the last check, kept for the install.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::supervisor {

namespace update_state {
struct Idle {  // no check has run: the initial state
  bool operator==(const Idle&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct UpToDate {
  int64_t checked_at = 0;  // ms since 1970
  bool operator==(const UpToDate&) const = default;
};
struct Available {
  std::string version;
  std::string notes;
  bool operator==(const Available&) const = default;
};
struct Downloading {
  std::string version;
  uint64_t done = 0;
  std::optional<uint64_t> total;  // nothing: the server announced no size
  bool operator==(const Downloading&) const = default;
};
struct Installing {
  std::string version;
  bool operator==(const Installing&) const = default;
};
// Which operation failed: the page offers a new check after a check, the install again
// after an install.
enum class UpdateStep { Check, Install };
struct Failed {
  std::string message;
  UpdateStep during = UpdateStep::Check;
  bool operator==(const Failed&) const = default;
};
}  // namespace update_state

using UpdateState = std::variant<update_state::Idle, update_state::Checking, update_state::UpToDate,
                                 update_state::Available, update_state::Downloading,
                                 update_state::Installing, update_state::Failed>;

// Tagged by "state" ("idle", "checking", "upToDate", "available", "downloading",
// "installing", "failed"), the variant's own keys after it in their order; "failed"
// carries "during" ("check" or "install") after "message".
nlohmann::ordered_json update_state_json(const UpdateState& state);

// "checking", "downloading" and "installing": no check or install starts then.
bool update_busy(const UpdateState& state);

// The release that the last successful check found, as the install needs it.
struct PendingUpdate {
  std::string version;
  std::string notes;
  std::string download_url;
  std::string signature;  // the minisign signature of the download
  std::string raw_json;   // the release as the server sent it (holds "pqSignature")
  // The signed-in server that offered it: the token goes only to its origin.
  std::string server_url;
  // The check's request headers (the bearer token among them: never logged) and time-out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{0};
};

}  // namespace zorv::supervisor
