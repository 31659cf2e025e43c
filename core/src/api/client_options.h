// The settings of an `ApiClient` (client.h), apart from the client itself, so that code
// which only passes them on (the engine's start options) does not pull in the HTTP client.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "api/proxy.h"

namespace zorv::api {

struct ApiClientOptions {
  // A certificate authority trusted besides the system's (tests bring their own).
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds request_timeout{120000};
  // The proxies; read from the environment when not given.
  std::optional<http::ProxySettings> proxies;
  // Where blocking file work of endpoint operations runs; a small pool shared by all
  // clients when not given.
  boost::asio::any_io_executor blocking;
};

}  // namespace zorv::api
