/*
 * Keeps conflicts in a list and device reports in a map, both behind one mutex that the non-static
 * methods hold for their whole run. What they return is a copy, so a caller can read it without
 * the lock and later changes to a record don't reach it. The static converters take no lock and
 * turn such copies into JSON.
 */
#include "sync_records.h"

namespace zorv::testserver {
namespace {

nlohmann::json or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// next_id_ isn't reset, so an id given out before a clear never names a later conflict.
void SyncRecords::clear() {
  std::lock_guard<std::mutex> l(mu_);
  conflicts_.clear();
  devices_.clear();
}

SyncConflict SyncRecords::add_conflict(std::string item_id, std::string path,
                                       nlohmann::json report) {
  std::lock_guard<std::mutex> l(mu_);
  SyncConflict c;
  c.id = "cf" + std::to_string(next_id_++);
  c.item_id = std::move(item_id);
  c.path = std::move(path);
  c.report = std::move(report);
  conflicts_.push_back(c);
  return c;
}

std::optional<SyncConflict> SyncRecords::resolve(const std::string& id, std::string resolution,
                                                 int64_t at) {
  std::lock_guard<std::mutex> l(mu_);
  for (SyncConflict& c : conflicts_) {
    // A conflict resolved earlier matches too: its resolution and time are replaced.
    if (c.id != id) continue;
    c.resolution = std::move(resolution);
    c.resolved_at = at;
    return c;
  }
  return std::nullopt;
}

std::vector<SyncConflict> SyncRecords::conflicts(bool all) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<SyncConflict> out;
  for (const SyncConflict& c : conflicts_) {
    if (all || !c.resolution) out.push_back(c);
  }
  return out;
}

void SyncRecords::put_device(const std::string& id, nlohmann::json report) {
  std::lock_guard<std::mutex> l(mu_);
  // A second report under the same id replaces the first whole.
  devices_[id] = std::move(report);
}

nlohmann::json SyncRecords::devices_json() const {
  std::lock_guard<std::mutex> l(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, r] : devices_) {
    nlohmann::json pairs = nlohmann::json::array();
    // r is const, and operator[] on a const object needs the key to exist, so contains() comes
    // first. A report without a pairs array gets an empty one.
    if (r.contains("pairs") && r["pairs"].is_array()) {
      for (const auto& p : r["pairs"]) {
        if (p.is_object() && p.contains("remotePath")) {
          pairs.push_back({{"remotePath", p["remotePath"]}});
        }
      }
    }
    out.push_back({{"id", id}, {"name", r.value("name", "")}, {"pairs", pairs}});
  }
  return out;
}

nlohmann::json SyncRecords::reports_json() const {
  std::lock_guard<std::mutex> l(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, r] : devices_) out[id] = r;
  return out;
}

nlohmann::json SyncRecords::to_json(const SyncConflict& c) {
  return {{"id", c.id},
          {"itemId", c.item_id},
          {"path", c.path},
          {"resolution", or_null(c.resolution)},
          {"resolvedAt", c.resolved_at ? nlohmann::json(*c.resolved_at) : nlohmann::json()}};
}

// Leaves out the path and the time, which to_json gives.
nlohmann::json SyncRecords::event_json(const SyncConflict& c) {
  return {{"id", c.id}, {"itemId", c.item_id}, {"resolution", or_null(c.resolution)}};
}

}  // namespace zorv::testserver
