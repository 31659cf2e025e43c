/*
 * Builds the account requests, sends them through an ApiClient and turns the replies into records.
 * Calls that expect JSON give send_json a reader for the reply; signing out and fetching a picture
 * use send_checked and send_for_body instead. Arguments are taken by value because an awaitable
 * runs only once awaited, when a referenced temporary could be gone.
 */
#include "api/account.h"

#include "api/form.h"

namespace zorv::api {
namespace {

// Strips spaces and the codes 9 to 13 from both ends, nothing else. With only white space b
// reaches the end, where substr still gives an empty string.
std::string trim_white(const std::string& s) {
  auto white = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && white(s[b])) ++b;
  while (e > b && white(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string login_body(const std::string& username, const std::string& password,
                       const std::string& device_name, const std::optional<std::string>& code) {
  nlohmann::json body = {{"client", "device"},
                         {"deviceName", device_name},
                         {"password", password},
                         {"username", username}};
  // The JSON object keeps its keys sorted, so the code lands between client and deviceName
  // although it is added last.
  if (code) {
    std::string c = trim_white(*code);
    if (!c.empty()) body["code"] = c;
  }
  // Bytes that aren't valid UTF-8 become U+FFFD; the default handler would make dump throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<LoginResponse>> login(ApiClient api, std::string username,
                                             std::string password, std::string device_name,
                                             std::optional<std::string> code) {
  http::Request req = api.build_request("POST", "/api/v1/auth/login");
  req.set_body(login_body(username, password, device_name, code), "application/json");
  co_return co_await send_json(api, std::move(req), read_login_response);
}

asio::awaitable<Result<void>> logout(ApiClient api) {
  co_return co_await send_checked(api, api.build_request("POST", "/api/v1/auth/logout"));
}

asio::awaitable<Result<UserInfo>> get_me(ApiClient api) {
  co_return co_await send_json(api, api.build_request("GET", "/api/v1/me"), read_me_reply);
}

asio::awaitable<Result<UserInfo>> update_accent(ApiClient api, std::string accent) {
  http::Request req = api.build_request("PUT", "/api/v1/me/accent");
  set_json_body(req, nlohmann::json{{"accent", accent}});
  co_return co_await send_json(api, std::move(req), read_me_reply);
}

asio::awaitable<Result<std::string>> fetch_avatar(ApiClient api, int64_t user_id,
                                                  std::string avatar) {
  std::string path =
      "/api/v1/users/" + std::to_string(user_id) + "/avatar?v=" + http::percent_encode(avatar);
  ZORV_CO_ASSIGN_OR_RETURN(ReplyBody body,
                           co_await send_for_body(api, api.build_request("GET", path)));
  // A member isn't moved implicitly, so without std::move the picture would be copied.
  co_return std::move(body.text);
}

asio::awaitable<Result<ServerInfo>> get_server_info(ApiClient api) {
  co_return co_await send_json(api, api.build_request("GET", "/api/v1/info"), read_server_info);
}

}  // namespace zorv::api
