/*
 * Maps engine and pair states to the words a device report uses, writes that report as JSON, and
 * reads the server's device list. Listing hands read_device_list to send_json, and that reader
 * goes down through read_device to read_device_pair, so a malformed entry fails the read.
 * Reporting runs the other way: the report becomes the request body and send_checked sends it.
 */
#include "api/devices.h"

#include "api/form.h"
#include "api/read_helpers.h"

namespace zorv::api {

using json::RecordReader;
using json::Value;

// The switch has no default, so a compiler that checks enum switches can point out a state added
// later. Offline and Error leave it and share the final "error".
std::string_view device_status_word(EngineState state) {
  switch (state) {
    case EngineState::Starting:
    case EngineState::Idle:
      return "idle";
    case EngineState::Syncing:
      return "syncing";
    case EngineState::Paused:
      return "paused";
    case EngineState::Attention:
      return "attention";
    case EngineState::Offline:
    case EngineState::Error:
      break;
  }
  return "error";
}

// The counts matter in Idle alone: with 0 conflicts and 2 problems Idle gives "attention", while
// Syncing still gives "syncing".
std::string_view pair_status_word(PairState state, uint64_t conflicts, uint64_t problems) {
  switch (state) {
    case PairState::Waiting:
    case PairState::Syncing:
      return "syncing";
    case PairState::Idle:
      return conflicts > 0 || problems > 0 ? "attention" : "idle";
    case PairState::Paused:
      return "paused";
    case PairState::Attention:
      return "attention";
    case PairState::Offline:
      break;
  }
  return "error";
}

nlohmann::ordered_json device_report_json(const DeviceReport& r) {
  // Made an array from the start, so a report without pairs sends [] rather than null.
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const DeviceReportPair& p : r.pairs) {
    nlohmann::ordered_json j;
    j["localPath"] = p.local_path;
    j["remotePath"] = p.remote_path;
    j["mode"] = p.mode;
    j["status"] = p.status;
    pairs.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["name"] = r.name;
  j["os"] = r.os;
  j["appVersion"] = r.app_version;
  j["status"] = r.status;
  j["pairs"] = std::move(pairs);
  if (r.last_sync_at) j["lastSyncAt"] = *r.last_sync_at;
  return j;
}

namespace {

Result<SyncDevicePair> read_device_pair(const Value& v) {
  SyncDevicePair p;
  RecordReader r("SyncDevicePair");
  r.text("remotePath", p.remote_path);
  ZORV_TRY(r.read(v));
  return p;
}

Result<SyncDevice> read_device(const Value& v) {
  SyncDevice d;
  RecordReader r("SyncDevice");
  // `pairs` may be left out, but null is no list.
  r.text("id", d.id).text("name", d.name).optional("pairs", into(d.pairs, [](const Value& x) {
                                                     return json::read_list<SyncDevicePair>(
                                                         x, read_device_pair);
                                                   }));
  ZORV_TRY(r.read(v));
  return d;
}

}  // namespace

Result<std::vector<SyncDevice>> read_device_list(std::string_view body) {
  return read_wrapped_list<SyncDevice>(body, "L", "devices", read_device);
}

asio::awaitable<Result<std::vector<SyncDevice>>> list_devices(ApiClient api) {
  http::Request req = api.build_request("GET", "/api/v1/sync/devices");
  co_return co_await send_json(api, std::move(req), read_device_list);
}

// The id and report are taken by value: they live in the coroutine's frame, so the caller's own
// strings may end while it is suspended.
asio::awaitable<Result<void>> put_device_report(ApiClient api, std::string device_id,
                                                DeviceReport report) {
  // The id comes from config.json: encoded, so that no text of it can reach another path.
  http::Request req =
      api.build_request("PUT", "/api/v1/sync/devices/" + http::path_segment(device_id));
  set_json_body(req, device_report_json(report));
  co_return co_await send_checked(api, std::move(req));
}

}  // namespace zorv::api
