// The server's folder listing, one page of up to 1000 children at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/client.h"
#include "api/records.h"

namespace zorv::api {

// GET /api/v1/files?space=sync&path=...&limit=1000[&page=...]: one page. The token is
// sent exactly as the previous page gave it, an empty one included.
asio::awaitable<Result<ListPage>> list_page(ApiClient api, std::string path,
                                            std::optional<std::string> page_token);
// Every child of the folder, in page order; the first failing page fails the whole.
asio::awaitable<Result<std::vector<Entry>>> list_folder(ApiClient api, std::string path);

}  // namespace zorv::api
