/*
 * Decides whether a URL is requested through a proxy, and through which one. proxy_for splits the
 * URL with libcurl, picks the proxy by scheme and asks bypasses_proxy about the host. That parses
 * the host as an address if it can, lets loopback go direct and then tries the NO_PROXY entries in
 * turn. Addresses are compared as bytes and names as lower-case text; no name is resolved. A URL
 * that cannot be parsed gets a direct connection.
 */
#include "api/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace zorv::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 in the first 4), with its length.
struct Address {
  // An IPv4 address leaves the last 12 bytes zero, so whole arrays can be compared.
  std::array<unsigned char, 16> bytes{};
  int size = 0;  // 4 or 16
};

std::optional<Address> parse_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.size = 4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.size = 16;
    return a;
  }
  return std::nullopt;
}

bool in_block(const Address& a, const Address& net, int prefix) {
  if (a.size != net.size || prefix < 0 || prefix > a.size * 8) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    int byte = bit / 8;
    int mask = 0x80 >> (bit % 8);
    if ((a.bytes[byte] & mask) != (net.bytes[byte] & mask)) return false;
  }
  return true;
}

bool is_loopback(std::string_view host, const std::optional<Address>& addr) {
  if (addr) {
    if (addr->size == 4) return addr->bytes[0] == 127;
    static const Address v6_loopback = *parse_address("::1");
    return addr->bytes == v6_loopback.bytes;
  }
  std::string h = lower(host);
  // ".localhost" alone has 10 characters, so the size check demands a label before it.
  return h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"));
}

bool entry_matches(std::string_view entry, std::string_view host,
                   const std::optional<Address>& addr) {
  if (entry == "*") return true;
  if (entry.starts_with('[')) {  // "[::1]" or "[::1]:8080"
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    // Drops the brackets and whatever follows them: in "[::1]:8080" the bracket closes at 4, and
    // the 3 characters from 1 on are "::1".
    entry = entry.substr(1, close - 1);
  }
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::optional<Address> net = parse_address(entry.substr(0, slash));
    std::string bits(entry.substr(slash + 1));
    char* end = nullptr;
    long prefix = std::strtol(bits.c_str(), &end, 10);
    if (!net || !addr || bits.empty() || *end != '\0') return false;
    return in_block(*addr, *net, static_cast<int>(prefix));
  }
  // Must come before the search for a port, since the colons of an IPv6 address would be taken for
  // one.
  if (std::optional<Address> ip = parse_address(entry)) {
    return addr && addr->size == ip->size && addr->bytes == ip->bytes;
  }
  // A name, or an IPv4 address, with a port after it: the port does not count.
  if (size_t colon = entry.find(':'); colon != std::string_view::npos) {
    entry = entry.substr(0, colon);
    if (std::optional<Address> ip = parse_address(entry)) {
      return addr && addr->size == ip->size && addr->bytes == ip->bytes;
    }
  }
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  while (entry.starts_with('.')) entry.remove_prefix(1);
  // Suffixes are for names only: without this, the entry "2.3" would match the host 10.1.2.3.
  if (entry.empty() || addr) return false;
  std::string h = lower(host);
  std::string e = lower(entry);
  if (h == e) return true;
  // The character before the suffix must be a dot: "example.com" matches "a.example.com" but not
  // "badexample.com".
  return h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.';
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::vector<std::string> split_no_proxy(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = trim(value.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool bypasses_proxy(std::string_view host, const std::vector<std::string>& no_proxy) {
  // libcurl gives an IPv6 host in brackets, which inet_pton does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::optional<Address> addr = parse_address(host);
  if (is_loopback(host, addr)) return true;
  return std::any_of(no_proxy.begin(), no_proxy.end(),
                     [&](const std::string& e) { return entry_matches(e, host, addr); });
}

ProxySettings ProxySettings::from_environment() {
  return from([](const char* name) { return std::getenv(name); });
}

std::string ProxySettings::proxy_for(std::string_view url) const {
  if (http.empty() && https.empty()) return {};
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return {};
  std::string text(url);
  // Without flags libcurl does not guess a missing scheme, so a bare "example.com" fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* host = nullptr;
  std::string s, h;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) s = lower(scheme);
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) h = host;
  curl_free(scheme);
  curl_free(host);
  // The std::string() branch makes the whole expression a temporary copy, which the reference
  // keeps alive until the function returns.
  const std::string& proxy = s == "https" ? https : s == "http" ? http : std::string();
  if (proxy.empty() || bypasses_proxy(h, no_proxy)) return {};
  return proxy;
}

}  // namespace zorv::http
