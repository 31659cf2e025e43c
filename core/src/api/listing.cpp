/*
 * Gathers a folder's children by requesting page after page and joining the replies; list_folder
 * carries the token of each reply into the next list_page call.
 */
#include "api/listing.h"

namespace zorv::api {

asio::awaitable<Result<ListPage>> list_page(ApiClient api, std::string path,
                                            std::optional<std::string> page_token) {
  http::Request req = api.build_request("GET", with_sync_space("/api/v1/files"));
  req.query("path", path).query("limit", "1000");
  if (page_token) req.query("page", *page_token);
  co_return co_await send_json(api, std::move(req), read_list_page);
}

asio::awaitable<Result<std::vector<Entry>>> list_folder(ApiClient api, std::string path) {
  std::vector<Entry> entries;
  std::optional<std::string> token;
  for (;;) {
    ZORV_CO_ASSIGN_OR_RETURN(ListPage page, co_await list_page(api, path, token));
    entries.insert(entries.end(), std::make_move_iterator(page.entries.begin()),
                   std::make_move_iterator(page.entries.end()));
    // An absent token is the sole end mark: a page without entries, or with an empty token, still
    // leads to another request.
    if (!page.next_page) co_return entries;
    token = std::move(page.next_page);
  }
}

}  // namespace zorv::api
