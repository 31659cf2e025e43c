// The updater's requests: where the bearer token may go, redirects followed by hand so
// that rule holds on every hop, and the pieces of a response the updater reads itself.
//
// The token goes only to the signed-in server's origin (scheme, host and port). Every
// address must be http or https, and https when the server's is: a plain-http address,
// or a redirect from https to http, fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "model/error.h"
#include "runtime/asio.h"

namespace zorv::update {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  uint16_t port = 0;   // the scheme's default when the address names none
  bool operator==(const Origin&) const = default;
};

// The origin of an http or https address, or nothing for any other address.
std::optional<Origin> origin_of(std::string_view url);

// Whether a request may go to `url` for a server of `server`: "{url} isn't an http or
// https address", "{url} isn't https like the server's address".
Result<void> check_address(std::string_view url, const Origin& server);

// `location` resolved against `base`, or nothing when it doesn't resolve.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// Sends `req` (a GET) with a client that doesn't follow redirects itself, following up to
// 10 of them: each hop is checked with check_address, and carries the Authorization
// header of `req` only while it goes to `server`. The final response's stream.
runtime::Task<Result<http::Stream>> open_guarded(const http::Client& client, http::Request req,
                                                 const Origin& server);

// The Content-Length value as a count: ASCII digits with an optional leading "+",
// within 64 bits; anything else (blank, a sign "-", an exponent, an overflow) is none.
std::optional<uint64_t> read_content_length(std::string_view value);

// "404 Not Found": the status and its standard reason phrase (the status alone when it
// has none).
std::string status_text(int status);

}  // namespace zorv::update
