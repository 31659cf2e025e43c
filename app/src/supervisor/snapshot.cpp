#include "supervisor/snapshot.h"

namespace zorv::supervisor {

using nlohmann::ordered_json;

namespace {

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

Result<ordered_json> snapshot_json(const AppSnapshot& s) {
  ordered_json pairs = ordered_json::array();
  for (const PairConfig& p : s.pairs) {
    ZORV_ASSIGN_OR_RETURN(ordered_json pair, pair_config_json(p));
    pairs.push_back(std::move(pair));
  }
  ordered_json j = ordered_json::object();
  j["signedIn"] = s.signed_in;
  j["serverUrl"] = s.server_url;
  j["username"] = s.username;
  j["deviceName"] = s.device_name;
  j["computerName"] = s.computer_name;
  j["pairs"] = std::move(pairs);
  j["paused"] = s.paused;
  j["order"] = s.order;
  j["status"] = or_null(s.status);
  j["progress"] = s.progress ? progress_json(*s.progress) : ordered_json(nullptr);
  j["version"] = s.version;
  j["stateDir"] = s.state_dir;
  j["update"] = update_state_json(s.update);
  j["avatar"] = or_null(s.avatar);
  j["accent"] = or_null(s.accent);
  return j;
}

ordered_json progress_json(const engine::Progress& p) {
  ordered_json j = ordered_json::object();
  j["pair"] = p.pair;
  j["phase"] = p.phase;
  j["done"] = p.done;
  j["total"] = p.total;
  j["bytesDone"] = p.bytes_done;
  j["bytesTotal"] = p.bytes_total;
  j["bytesMoving"] = p.bytes_moving;
  j["uploads"] = p.uploads;
  j["downloads"] = p.downloads;
  j["startedAt"] = p.started_at;
  return j;
}

ordered_json transfer_json(const engine::TransferProgress& t) {
  return {
      {"pair", t.pair}, {"rel", t.rel}, {"upload", t.upload}, {"done", t.done}, {"total", t.total}};
}

ordered_json remote_folder_json(const RemoteFolder& f) {
  return {{"name", f.name}, {"path", f.path}, {"computers", f.computers}};
}

ordered_json hold_json(const engine::Hold& hold) { return ordered_json(hold); }

std::string hold_debug_text(const engine::Hold& hold) {
  switch (hold.kind) {
    case engine::Hold::Kind::LocalMissing:
      return "LocalMissing";
    case engine::Hold::Kind::RemoteMissing:
      return "RemoteMissing";
    case engine::Hold::Kind::Deletes:
      return "Deletes { count: " + std::to_string(hold.count) + " }";
  }
  return {};
}

Result<std::string> compact_text(const ordered_json& payload) {
  try {
    return payload.dump();
  } catch (const nlohmann::json::type_error&) {
    return fail("text contains invalid UTF-8 characters");
  }
}

Result<TransferOrder> parse_transfer_order(const nlohmann::json& value) {
  if (value.is_string()) {
    if (std::optional<TransferOrder> order = from_word<TransferOrder>(value.get<std::string>())) {
      return *order;
    }
  }
  return fail("expected \"path\", \"newest\" or \"smallest\"");
}

}  // namespace zorv::supervisor
