/*
 * Turns operations on server items into requests: an operation names a route in the sync space,
 * fills in a query or a JSON body where it needs one, and awaits a sender that reads the reply
 * into an entry or an error. Look-ups pass that result through `none_on_status`, so a 404 becomes
 * an empty optional while other failures stay errors. Changes hand a 404 on as a failure, except
 * deletion. Parameters are taken by value because a coroutine's frame must own them across its
 * suspensions.
 */
#include "api/files.h"

#include "api/form.h"
#include "api/records.h"

namespace zorv::api {

namespace {

// The path of a server item: its id encoded, so that it names one path segment
// whatever the server put in it.
std::string item_path(std::string_view id, std::string_view rest = {}) {
  // `rest` is joined on after the encoding, so its slash still separates segments: the id "a?b=c"
  // with "/hash" gives "/api/v1/items/a%3Fb%3Dc/hash".
  return with_sync_space("/api/v1/items/" + http::path_segment(id) + std::string(rest));
}

}  // namespace

asio::awaitable<Result<std::optional<Entry>>> get_item(ApiClient api, std::string id) {
  http::Request req = api.build_request("GET", item_path(id));
  co_return none_on_status(co_await send_json(api, std::move(req), read_item_reply), 404);
}

asio::awaitable<Result<std::optional<Entry>>> stat_path(ApiClient api, std::string path) {
  http::Request req = api.build_request("GET", with_sync_space("/api/v1/files/stat"));
  // The path travels as a form-encoded query value, so "/D/a b" is sent as "%2FD%2Fa+b".
  req.query("path", path);
  co_return none_on_status(co_await send_json(api, std::move(req), read_item_reply), 404);
}

asio::awaitable<Result<Entry>> post_for_item(ApiClient api, std::string path, nlohmann::json body) {
  http::Request req = api.build_request("POST", with_sync_space(path));
  set_json_body(req, body);
  co_return co_await send_json(api, std::move(req), read_item_reply);
}

asio::awaitable<Result<Entry>> create_folder(ApiClient api, std::string parent_path,
                                             std::string name) {
  nlohmann::json body = {{"name", name}, {"onConflict", "fail"}, {"parentPath", parent_path}};
  co_return co_await post_for_item(api, "/api/v1/files/mkdir", std::move(body));
}

asio::awaitable<Result<Entry>> rename_item(ApiClient api, std::string id, std::string name) {
  nlohmann::json body = {{"id", id}, {"name", name}};
  co_return co_await post_for_item(api, "/api/v1/files/rename", std::move(body));
}

asio::awaitable<Result<Entry>> move_item(ApiClient api, std::string id,
                                         std::string to_parent_path) {
  http::Request req = api.build_request("POST", with_sync_space("/api/v1/files/move"));
  set_json_body(req, nlohmann::json{{"ids", nlohmann::json::array({id})},
                                    {"onConflict", "fail"},
                                    {"toParentPath", to_parent_path}});
  ZORV_CO_ASSIGN_OR_RETURN(std::vector<Entry> items,
                           co_await send_json(api, std::move(req), read_items_reply));
  // This check must come before `front()`, which is undefined on an empty vector. One id was sent,
  // so the first entry is taken as the moved item.
  if (items.empty()) co_return tl::unexpected(io_error("empty move response"));
  co_return std::move(items.front());
}

asio::awaitable<Result<void>> delete_item(ApiClient api, std::string id) {
  http::Request req = api.build_request("POST", with_sync_space("/api/v1/files/delete"));
  set_json_body(req, nlohmann::json{{"ids", nlohmann::json::array({id})}});
  Result<void> r = co_await send_checked(api, std::move(req));
  // Makes deletion repeatable: a second call for the same id succeeds too.
  if (!r && is_status(r.error(), 404)) co_return Result<void>();
  co_return r;
}

asio::awaitable<Result<Entry>> send_for_placed(ApiClient api, http::Request req) {
  co_return co_await send_json(api, std::move(req), read_placed_reply);
}

asio::awaitable<Result<std::optional<Entry>>> hash_item(ApiClient api, std::string id) {
  http::Request req = api.build_request("POST", item_path(id, "/hash"));
  // The 404 is filtered here and not in `send_for_placed`, whose other callers still get it as an
  // error.
  co_return none_on_status(co_await send_for_placed(api, std::move(req)), 404);
}

}  // namespace zorv::api
