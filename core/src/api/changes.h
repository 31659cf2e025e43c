// The server's change feed, read with an opaque cursor.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/client.h"
#include "api/records.h"

namespace zorv::api {

// GET /api/v1/changes/latest?space=sync: the cursor just after the newest change.
asio::awaitable<Result<std::string>> get_latest_cursor(ApiClient api);
// GET /api/v1/changes?space=sync&cursor=...&limit=1000: the page after the cursor. A
// 410 (the history no longer reaches the cursor) comes back as Http like any status.
asio::awaitable<Result<ChangesResponse>> get_changes(ApiClient api, std::string cursor);

}  // namespace zorv::api
