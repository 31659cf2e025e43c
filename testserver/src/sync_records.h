// The records the server keeps about synchronisation itself: the account's conflicts
// and the devices that report to it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::testserver {

struct SyncConflict {
  std::string id;
  std::string item_id;
  std::string path;
  std::optional<std::string> resolution;
  std::optional<int64_t> resolved_at;
  nlohmann::json report;  // the body that reported it
};

class SyncRecords {
 public:
  void clear();

  SyncConflict add_conflict(std::string item_id, std::string path, nlohmann::json report);
  // Gives the resolved conflict, or none when there is no such conflict.
  std::optional<SyncConflict> resolve(const std::string& id, std::string resolution, int64_t at);
  // In the order they were made; only the open ones unless `all`.
  std::vector<SyncConflict> conflicts(bool all) const;

  // Keeps a device's report (its id, name and pairs) as the device sent it, or a device
  // that a test adds.
  void put_device(const std::string& id, nlohmann::json report);
  // Every device as the interface lists it: id, name, pairs of {remotePath}.
  nlohmann::json devices_json() const;
  // The stored reports by device id.
  nlohmann::json reports_json() const;

  static nlohmann::json to_json(const SyncConflict& c);
  static nlohmann::json event_json(const SyncConflict& c);

 private:
  mutable std::mutex mu_;
  std::vector<SyncConflict> conflicts_;
  std::map<std::string, nlohmann::json> devices_;
  uint64_t next_id_ = 1;
};

}  // namespace zorv::testserver
