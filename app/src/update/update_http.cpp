/*
 * Opens update requests and follows redirects itself, so that each address is checked before it is
 * requested. open_guarded loops over check_address, the request and resolve_location until an
 * answer isn't a redirect to follow. Addresses are taken apart by libcurl's URL functions, and
 * origin_of serves both the scheme check and the decision whether to send the Authorization
 * header. The remaining functions read a content length and word a status.
 */
#include "update/update_http.h"

#include <curl/curl.h>

#include <memory>

#include "api/api_error.h"

namespace zorv::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the text, so it is copied and then released with curl_free. A part the address
// doesn't have gives nullopt, like any other error.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = part(u.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = part(u.get(), CURLUPART_HOST);
  std::optional<std::string> port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  Origin o{lower(*scheme), lower(*host), 0};
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  o.port = static_cast<uint16_t>(std::stoul(*port));
  return o;
}

Result<void> check_address(std::string_view url, const Origin& server) {
  std::optional<Origin> o = origin_of(url);
  if (!o) return fail(std::string(url) + " isn't an http or https address");
  // Only the step down from https is refused; a server reached over http may send the client to
  // either scheme.
  if (server.scheme == "https" && o->scheme != "https") {
    return fail(std::string(url) + " isn't https like the server's address");
  }
  return {};
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // Set on a handle that holds the base, a relative address is resolved against it.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(u.get(), CURLUPART_URL);
}

runtime::Task<Result<http::Stream>> open_guarded(const http::Client& client, http::Request req,
                                                 const Origin& server) {
  // Saved before the loop, because each hop strips the header from the request.
  std::optional<std::string> auth;
  if (const std::string* a = req.find_header("Authorization")) auth = *a;
  for (int hop = 0;; ++hop) {
    if (Result<void> ok = check_address(req.url, server); !ok) co_return fail(ok.error());
    // Stripped on every hop and put back only when the address has the server's origin, so a
    // redirect elsewhere doesn't carry the credentials along. A chain that comes back to the
    // server gets them again.
    std::erase_if(req.headers, [](const http::Header& h) {
      return h.name.size() == 13 && lower(h.name) == "authorization";
    });
    if (auth && origin_of(req.url) == server) req.header("Authorization", *auth);
    Result<http::Stream> s = co_await client.open(req);
    // A redirect without a Location is also returned as it is, so the caller still has to look at
    // the status.
    if (!s || !is_redirect(s->status())) co_return s;
    const std::string* location = s->head().header("Location");
    if (location == nullptr) co_return s;
    // `hop` counts the redirects already followed: ten are allowed, which makes 11 requests at
    // most.
    if (hop == kMaxRedirects) co_return fail("more than 10 redirects, the last to " + *location);
    // Resolved against the address just requested, not the first one; the result is checked at the
    // top of the next round.
    std::optional<std::string> next = resolve_location(req.url, *location);
    if (!next) co_return fail("the redirect to " + *location + " isn't a valid address");
    req.url = std::move(*next);
  }
}

// Accepts digits after at most one '+': "+12" gives 12, while "", "+", "-1", "1 " and values
// beyond 64 bits give nullopt.
std::optional<uint64_t> read_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string status_text(int status) {
  // The range is tested before the cast, which would otherwise wrap: 65,736 would become 200 and
  // get its phrase.
  const std::optional<std::string_view> phrase =
      status >= 0 && status <= UINT16_MAX ? api::reason_phrase(static_cast<uint16_t>(status))
                                          : std::nullopt;
  if (!phrase) return std::to_string(status);
  return std::to_string(status) + " " + std::string(*phrase);
}

}  // namespace zorv::update
