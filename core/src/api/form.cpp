/*
 * Encodes text for URLs byte by byte. One shared loop takes a predicate for the bytes that stay
 * and a flag for spaces; the form and percent encoders are two settings of it. A multi-byte UTF-8
 * character becomes several "%" groups.
 */
#include "api/form.h"

namespace zorv::http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

template <class Keep>
std::string encode(std::string_view text, Keep keep, bool plus_for_space) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a high byte shifts to an index within `kHex`: 0xC3 gives 12 and 3, written
  // "%C3".
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  return encode(
      text,
      [](unsigned char c) { return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; },
      true);
}

std::string percent_encode(std::string_view text) {
  return encode(
      text,
      [](unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; },
      false);
}

std::string path_segment(std::string_view text) {
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  return percent_encode(text);
}

void append_query_pair(std::string& url, std::string_view key, std::string_view value) {
  size_t q = url.find('?');
  if (q == std::string::npos) {
    // A URL that already ends in its first "?" takes neither branch and gets no separator.
    url += '?';
  } else if (q + 1 != url.size()) {
    url += '&';
  }
  url += form_urlencode(key);
  url += '=';
  url += form_urlencode(value);
}

}  // namespace zorv::http
