// The devices that sync the account: listing them, and this device's own report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "model/config.h"
#include "model/error.h"

namespace zorv::api {

// What this client reports as its operating system.
inline constexpr std::string_view kDeviceOs = "Linux";

struct SyncDevicePair {
  std::string remote_path;
  bool operator==(const SyncDevicePair&) const = default;
};

struct SyncDevice {
  std::string id;
  std::string name;
  std::vector<SyncDevicePair> pairs;  // empty when the server gave none
  bool operator==(const SyncDevice&) const = default;
};

struct DeviceReportPair {
  std::string local_path;
  std::string remote_path;
  Mode mode = Mode::TwoWay;
  std::string status;  // a word of pair_status_word
  bool operator==(const DeviceReportPair&) const = default;
};

// This device as the server is told about it.
struct DeviceReport {
  std::string name;
  std::string os{kDeviceOs};
  std::string app_version;
  std::string status;  // a word of device_status_word
  std::vector<DeviceReportPair> pairs;
  std::optional<int64_t> last_sync_at;  // ms since 1970; left out when none
  bool operator==(const DeviceReport&) const = default;
};

// The report's words: "idle", "syncing", "paused", "attention" or "error".
std::string_view device_status_word(EngineState state);
// An idle pair with an open conflict or a problem reads "attention".
std::string_view pair_status_word(PairState state, uint64_t conflicts, uint64_t problems);

// Compact JSON with the keys in the record's order: name, os, appVersion, status,
// pairs (localPath, remotePath, mode, status), lastSyncAt.
nlohmann::ordered_json device_report_json(const DeviceReport& report);

// {"devices": [SyncDevice...]}
Result<std::vector<SyncDevice>> read_device_list(std::string_view body);

// GET /api/v1/sync/devices.
asio::awaitable<Result<std::vector<SyncDevice>>> list_devices(ApiClient api);
// PUT /api/v1/sync/devices/{device id} with the report; the reply body is not read.
asio::awaitable<Result<void>> put_device_report(ApiClient api, std::string device_id,
                                                DeviceReport report);

}  // namespace zorv::api
