// The one client of the server's interface: server address, optional device token and
// the shared HTTP client. Every request starts in `build_request`; every reply passes
// `check_status`; JSON replies are read with `send_json`. An ApiClient never changes
// once built, and its copies share one connection pool.
//
// The endpoint operations (files.h, listing.h, changes.h, account.h, ...) are
// coroutines that take the client and their texts by value, so a spawned operation
// never refers to its caller's objects.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_error.h"
#include "api/client_options.h"
#include "api/http.h"
#include "model/error.h"
#include "zorv/version.h"

namespace zorv::api {

namespace asio = boost::asio;

inline constexpr std::string_view kUserAgent = "ZorvSync/" ZORV_VERSION;

class ApiClient {
 public:
  // The address as given, without trailing "/".
  const std::string& base_address() const { return base_; }
  bool has_token() const { return token_.has_value(); }
  const http::Client& http() const { return http_; }
  const asio::any_io_executor& blocking_executor() const { return blocking_; }

  // A request for base address + path, with the bearer header when a token is held.
  http::Request build_request(std::string_view method, std::string_view path) const;

 private:
  ApiClient(std::string base, std::optional<std::string> token, http::Client http,
            asio::any_io_executor blocking)
      : base_(std::move(base)),
        token_(std::move(token)),
        http_(std::move(http)),
        blocking_(std::move(blocking)) {}

  std::string base_;
  std::optional<std::string> token_;
  http::Client http_;
  asio::any_io_executor blocking_;

  friend Result<ApiClient> new_api_client(std::string, std::optional<std::string>,
                                          ApiClientOptions);
};

// Builds a client; fails with Network when the HTTP client cannot be built. Takes the
// token over unchanged; neither address nor token is checked here (a bad one fails the
// first request).
Result<ApiClient> new_api_client(std::string address, std::optional<std::string> token,
                                 ApiClientOptions options = {});

// The path with "space=sync" appended after "?", or after "&" when it holds a "?".
std::string with_sync_space(std::string_view path);

// Sets a compact JSON body with Content-Type "application/json".
void set_json_body(http::Request& req, const nlohmann::json& body);
void set_json_body(http::Request& req, const nlohmann::ordered_json& body);

// Sends the request; a failure to build or send it is Network.
asio::awaitable<Result<http::Stream>> send_request(const ApiClient& api, http::Request req);
// Hands a success (200 to 299) back with its body unread; any other status reads the
// body and fails with Http.
asio::awaitable<Result<http::Stream>> check_status(http::Stream reply);
// The rest of a reply's body; a failure while reading is Network.
asio::awaitable<Result<std::string>> read_body(http::Stream& reply);

struct ReplyBody {
  std::string url;  // the URL that answered
  std::string text;
};
// Sends, checks the status and reads the whole body.
asio::awaitable<Result<ReplyBody>> send_for_body(const ApiClient& api, http::Request req);
// Sends and checks the status; the body of a success is not looked at.
asio::awaitable<Result<void>> send_checked(const ApiClient& api, http::Request req);

// Sends, checks, reads the whole body and reads it with `read` (a reader of json.h
// rules, taking the body text); a body that does not read is Network "error decoding
// response body".
template <class Reader>
auto send_json(const ApiClient& api, http::Request req, Reader read)
    -> asio::awaitable<decltype(read(std::string_view()))> {
  Result<ReplyBody> body = co_await send_for_body(api, std::move(req));
  if (!body) co_return tl::unexpected(std::move(body).error());
  auto record = read(std::string_view(body->text));
  if (!record) co_return tl::unexpected(decode_error(body->url, std::move(record).error()));
  co_return record;
}

// Drops an Http error with this status: the result is none then.
template <class T>
Result<std::optional<T>> none_on_status(Result<T> r, uint16_t status) {
  if (r) return std::optional<T>(std::move(*r));
  if (is_status(r.error(), status)) return std::optional<T>();
  return tl::unexpected(std::move(r).error());
}

}  // namespace zorv::api
