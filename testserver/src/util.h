// Small text helpers shared by the test server and its harness.
#pragma once

#include <openssl/evp.h>

#include <cctype>
#include <string>
#include <string_view>

namespace zorv::testserver {

// Percent-encoding of a query value: all but letters, digits and "-._~" (and the
// characters in `keep`).
inline std::string encode_component(const std::string& s, const char* keep = "") {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (c != '\0' && std::string_view(keep).find(static_cast<char>(c)) != std::string::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Lower-case hexadecimal SHA-256 of the bytes.
inline std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace zorv::testserver
