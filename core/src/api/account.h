// Sign-in and sign-out, the signed-in user's profile, accent and picture, and what the
// server offers. None of these requests is in the sync space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/client.h"
#include "api/records.h"

namespace zorv::api {

// POST /api/v1/auth/login with {"client":"device", "code" (trimmed; left out when
// blank), "deviceName", "password", "username"}.
asio::awaitable<Result<LoginResponse>> login(ApiClient api, std::string username,
                                             std::string password, std::string device_name,
                                             std::optional<std::string> code);
// POST /api/v1/auth/logout; the reply body is not read.
asio::awaitable<Result<void>> logout(ApiClient api);
// GET /api/v1/me.
asio::awaitable<Result<UserInfo>> get_me(ApiClient api);
// PUT /api/v1/me/accent with {"accent": name}.
asio::awaitable<Result<UserInfo>> update_accent(ApiClient api, std::string accent);
// GET /api/v1/users/{id}/avatar?v={token, percent-encoded}: the picture's bytes.
asio::awaitable<Result<std::string>> fetch_avatar(ApiClient api, int64_t user_id,
                                                  std::string avatar);
// GET /api/v1/info.
asio::awaitable<Result<ServerInfo>> get_server_info(ApiClient api);

// The login body, compact, keys in ascending byte order.
std::string login_body(const std::string& username, const std::string& password,
                       const std::string& device_name, const std::optional<std::string>& code);

}  // namespace zorv::api
