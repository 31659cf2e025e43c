/*
 * Reads the change feed: both calls build a GET in the sync space and let send_json check the
 * reply and parse its body.
 */
#include "api/changes.h"

namespace zorv::api {

asio::awaitable<Result<std::string>> get_latest_cursor(ApiClient api) {
  http::Request req = api.build_request("GET", with_sync_space("/api/v1/changes/latest"));
  co_return co_await send_json(api, std::move(req), read_cursor_reply);
}

asio::awaitable<Result<ChangesResponse>> get_changes(ApiClient api, std::string cursor) {
  http::Request req = api.build_request("GET", with_sync_space("/api/v1/changes"));
  // These join the space=sync that with_sync_space already put on the path.
  req.query("cursor", cursor).query("limit", "1000");
  co_return co_await send_json(api, std::move(req), read_changes_response);
}

}  // namespace zorv::api
