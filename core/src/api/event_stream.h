// Opening the server's event stream.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "api/client.h"

namespace zorv::api {

// The stream stays open for up to a year; the listener decides when to give up.
inline constexpr std::chrono::milliseconds kEventStreamTimeout{31'536'000'000LL};

// GET /api/v1/events?space=sync with Accept "text/event-stream": the open reply, whose
// body is then read piece by piece; a non-success status is Http.
asio::awaitable<Result<http::Stream>> open_event_stream(ApiClient api);

}  // namespace zorv::api
