#include "api/client.h"

#include <boost/asio/thread_pool.hpp>

namespace zorv::api {
namespace {

asio::any_io_executor shared_blocking_pool() {
  static asio::thread_pool pool(2);
  return pool.get_executor();
}

}  // namespace

Result<ApiClient> new_api_client(std::string address, std::optional<std::string> token,
                                 ApiClientOptions options) {
  http::ClientOptions o;
  o.user_agent = std::string(kUserAgent);
  o.connect_timeout = options.connect_timeout;
  o.request_timeout = options.request_timeout;
  o.extra_ca_file = std::move(options.ca_file);
  o.proxies =
      options.proxies ? std::move(*options.proxies) : http::ProxySettings::from_environment();
  Result<http::Client> http = http::Client::create(std::move(o));
  if (!http) return tl::unexpected(network_error(http.error()));
  while (!address.empty() && address.back() == '/') address.pop_back();
  asio::any_io_executor blocking =
      options.blocking ? std::move(options.blocking) : shared_blocking_pool();
  return ApiClient(std::move(address), std::move(token), std::move(*http), std::move(blocking));
}

http::Request ApiClient::build_request(std::string_view method, std::string_view path) const {
  http::Request req(std::string(method), base_ + std::string(path));
  if (token_) req.header("Authorization", "Bearer " + *token_);
  return req;
}

std::string with_sync_space(std::string_view path) {
  std::string out(path);
  out += path.find('?') != std::string_view::npos ? '&' : '?';
  out += "space=sync";
  return out;
}

void set_json_body(http::Request& req, const nlohmann::json& body) {
  req.set_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
               "application/json");
}

void set_json_body(http::Request& req, const nlohmann::ordered_json& body) {
  req.set_body(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
               "application/json");
}

asio::awaitable<Result<http::Stream>> send_request(const ApiClient& api, http::Request req) {
  Result<http::Stream> s = co_await api.http().open(std::move(req));
  if (!s) co_return tl::unexpected(network_error(s.error()));
  co_return s;
}

asio::awaitable<Result<http::Stream>> check_status(http::Stream reply) {
  uint16_t status = reply.status();
  if (status >= 200 && status <= 299) co_return reply;
  // The body only explains the status: when it cannot be read, or runs past the limit,
  // it stands as null.
  std::string body;
  for (;;) {
    Result<std::string> piece = co_await reply.read_some();
    if (!piece || body.size() + piece->size() > kErrorBodyLimit) {
      body.clear();
      break;
    }
    if (piece->empty()) break;
    body += *piece;
  }
  // Dropping the reply here ends a transfer whose body is still coming.
  co_return tl::unexpected(status_error(status, body));
}

asio::awaitable<Result<std::string>> read_body(http::Stream& reply) {
  Result<std::string> body = co_await reply.read_all();
  if (!body) co_return tl::unexpected(network_error(body.error()));
  co_return body;
}

namespace {

// A whole reply as check_status and read_body take a streamed one: any status outside
// 200 to 299 fails with Http, its body standing as null when it couldn't be read or ran
// past kErrorBodyLimit; a success whose body failed is Network.
asio::awaitable<Result<http::Reply>> fetch_checked(const ApiClient& api, http::Request req) {
  Result<http::Reply> reply = co_await api.http().fetch(std::move(req), kErrorBodyLimit);
  if (!reply) co_return tl::unexpected(network_error(reply.error()));
  const uint16_t status = reply->head.status;
  if (status < 200 || status > 299) {
    co_return tl::unexpected(status_error(status, reply->body ? *reply->body : std::string()));
  }
  co_return reply;
}

}  // namespace

asio::awaitable<Result<ReplyBody>> send_for_body(const ApiClient& api, http::Request req) {
  ZORV_CO_ASSIGN_OR_RETURN(http::Reply reply, co_await fetch_checked(api, std::move(req)));
  if (!reply.body) co_return tl::unexpected(network_error(reply.body.error()));
  co_return ReplyBody{std::move(reply.head.url), std::move(*reply.body)};
}

asio::awaitable<Result<void>> send_checked(const ApiClient& api, http::Request req) {
  // The body of a success is read (and ignored), so the connection serves the next request.
  ZORV_CO_ASSIGN_OR_RETURN(http::Reply reply, co_await fetch_checked(api, std::move(req)));
  co_return Result<void>();
}

}  // namespace zorv::api
