/*
 * Sends the event request with its own long timeout; check_status turns a refusal into an error
 * before a caller reads events.
 */
#include "api/event_stream.h"

namespace zorv::api {

asio::awaitable<Result<http::Stream>> open_event_stream(ApiClient api) {
  http::Request req = api.build_request("GET", with_sync_space("/api/v1/events"));
  req.header("Accept", "text/event-stream");
  req.timeout = kEventStreamTimeout;
  ZORV_CO_ASSIGN_OR_RETURN(http::Stream reply, co_await send_request(api, std::move(req)));
  co_return co_await check_status(std::move(reply));
}

}  // namespace zorv::api
