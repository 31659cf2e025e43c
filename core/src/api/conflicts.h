// The account's conflicts as the server keeps them: reading them (resolved ones
// included), reporting a new one, and the "conflict" event's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "model/error.h"
#include "model/json_read.h"

namespace zorv::api {

// One conflict. `resolution` is the version the user picked ("computer", "server", or
// any other text: keep both); none while the conflict is open.
struct SyncConflict {
  std::string id;
  std::string item_id;
  std::string path;
  std::optional<std::string> resolution;
  std::optional<int64_t> resolved_at;  // ms since 1970

  bool operator==(const SyncConflict&) const = default;
};

// The data of the event stream's "conflict" event.
struct ConflictEvent {
  std::string id;
  std::string item_id;
  std::optional<std::string> resolution;

  bool operator==(const ConflictEvent&) const = default;
};

// The body of a conflict report; written with its keys in byte order.
struct ConflictReport {
  // The etag both sides last agreed on; left out when none or empty.
  std::optional<std::string> base_etag;
  std::string device_id;
  std::string device_name;
  std::string item_id;  // empty when the caller has none
  // The mirrored item's etag; left out only when the mirror has no row (an empty etag
  // is sent as "").
  std::optional<std::string> remote_etag;
  std::string upload_id;  // the session holding this computer's version
};

nlohmann::json conflict_report_json(const ConflictReport& report);

Result<SyncConflict> read_sync_conflict(const json::Value& v);
// {"conflicts": [SyncConflict...]}
Result<std::vector<SyncConflict>> read_conflict_list(std::string_view body);
// {"conflict": SyncConflict}
Result<SyncConflict> read_conflict_reply(std::string_view body);
// The data of a "conflict" event.
Result<ConflictEvent> read_conflict_event(std::string_view text);

// GET /api/v1/sync/conflicts?all=1: every conflict of the account, resolved ones too.
asio::awaitable<Result<std::vector<SyncConflict>>> list_conflicts(ApiClient api);
// POST /api/v1/sync/conflicts: the conflict the server made of the report.
asio::awaitable<Result<SyncConflict>> post_conflict(ApiClient api, ConflictReport report);

}  // namespace zorv::api
