/*
 * Carries conflict records to and from the server. post_conflict turns a ConflictReport into the
 * request body, and both requests give send_json a reader that unwraps the reply and reads its
 * records with read_sync_conflict, so one set of field rules serves the list and the single reply.
 * read_conflict_event works on event text alone and sends nothing.
 */
#include "api/conflicts.h"

#include "api/read_helpers.h"

namespace zorv::api {

using json::RecordReader;
using json::Value;

nlohmann::json conflict_report_json(const ConflictReport& r) {
  // nlohmann::json keeps its keys sorted: the body goes out in byte order of the keys.
  nlohmann::json j = {{"deviceId", r.device_id},
                      {"deviceName", r.device_name},
                      {"itemId", r.item_id},
                      {"uploadId", r.upload_id}};
  // An empty base etag counts as none, an empty remote one doesn't: with both set to "", the body
  // holds remoteEtag but no baseEtag.
  if (r.base_etag && !r.base_etag->empty()) j["baseEtag"] = *r.base_etag;
  if (r.remote_etag) j["remoteEtag"] = *r.remote_etag;
  return j;
}

Result<SyncConflict> read_sync_conflict(const Value& v) {
  SyncConflict c;
  RecordReader r("SyncConflict");
  r.text("id", c.id)
      .text("itemId", c.item_id)
      .text("path", c.path)
      .opt_text("resolution", c.resolution)
      .opt_i64("resolvedAt", c.resolved_at);
  // The calls above only name the keys and their targets; the value comes in here, so c must not
  // be used before this succeeds.
  ZORV_TRY(r.read(v));
  return c;
}

Result<std::vector<SyncConflict>> read_conflict_list(std::string_view body) {
  return read_wrapped_list<SyncConflict>(body, "L", "conflicts", read_sync_conflict);
}

Result<SyncConflict> read_conflict_reply(std::string_view body) {
  return read_wrapped(body, "C", "conflict", read_sync_conflict);
}

Result<ConflictEvent> read_conflict_event(std::string_view text) {
  return json::read_body(text, [](const Value& v) -> Result<ConflictEvent> {
    ConflictEvent e;
    RecordReader r("ConflictEvent");
    // Read apart from read_sync_conflict because an event's record has no path or resolvedAt.
    r.text("id", e.id).text("itemId", e.item_id).opt_text("resolution", e.resolution);
    ZORV_TRY(r.read(v));
    return e;
  });
}

asio::awaitable<Result<std::vector<SyncConflict>>> list_conflicts(ApiClient api) {
  http::Request req = api.build_request("GET", "/api/v1/sync/conflicts");
  req.query("all", "1");
  co_return co_await send_json(api, std::move(req), read_conflict_list);
}

asio::awaitable<Result<SyncConflict>> post_conflict(ApiClient api, ConflictReport report) {
  http::Request req = api.build_request("POST", "/api/v1/sync/conflicts");
  set_json_body(req, conflict_report_json(report));
  co_return co_await send_json(api, std::move(req), read_conflict_reply);
}

}  // namespace zorv::api
