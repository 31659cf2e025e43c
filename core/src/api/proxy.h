// Which proxy a request goes through, decided by this program rather than by libcurl:
// libcurl reads only the lower-case `http_proxy` and knows no loopback exception.
//
// Variables, upper-case form first, then lower-case; an empty value counts as unset:
//   HTTP_PROXY / http_proxy    proxy for http:// URLs
//   HTTPS_PROXY / https_proxy  proxy for https:// URLs
//   NO_PROXY / no_proxy        hosts reached directly, comma-separated:
//     "*"                       every host
//     "example.com", ".example.com", "*.example.com"
//                               that domain and every name below it (any letter case)
//     "10.1.2.3", "::1", "[::1]" that address
//     "10.0.0.0/8", "fd00::/8"   every address in that block
//   a port after a name or an IPv4 address (":8080") is ignored.
// Loopback hosts ("localhost", names ending in ".localhost", 127.0.0.0/8, ::1) never
// go through a proxy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::http {

struct ProxySettings {
  std::string http;                   // proxy for http:// URLs; empty for none
  std::string https;                  // proxy for https:// URLs; empty for none
  std::vector<std::string> no_proxy;  // the entries of NO_PROXY, trimmed

  // Reads the variables above from the environment.
  static ProxySettings from_environment();
  // Reads them through `get`, which returns the value of a variable or nullptr.
  template <class Get>
  static ProxySettings from(Get get);

  // The proxy URL for a request to `url`, or empty text for a direct connection.
  std::string proxy_for(std::string_view url) const;
};

// Whether a host (a name, or an address without brackets) is reached without proxy.
bool bypasses_proxy(std::string_view host, const std::vector<std::string>& no_proxy);

// Splits a NO_PROXY value into its trimmed, non-empty entries.
std::vector<std::string> split_no_proxy(std::string_view value);

template <class Get>
ProxySettings ProxySettings::from(Get get) {
  auto pick = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      const char* v = get(name);
      if (v != nullptr && *v != '\0') return v;
    }
    return {};
  };
  ProxySettings s;
  s.http = pick("HTTP_PROXY", "http_proxy");
  s.https = pick("HTTPS_PROXY", "https_proxy");
  s.no_proxy = split_no_proxy(pick("NO_PROXY", "no_proxy"));
  return s;
}

}  // namespace zorv::http
