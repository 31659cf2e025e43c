/*
 * Trims white space from both ends of a UTF-8 string by decoding one code point at a time, from
 * the front and then from the back. The backward decoder finds a lead byte and hands over to the
 * forward one, so both ends share the same validity checks. Nothing is copied: the result is a
 * view into the caller's text.
 */
#include "update/white_space.h"

#include <cstddef>
#include <optional>

namespace zorv::update {

namespace {

struct CodePoint {
  char32_t value;
  size_t length;
};

// The well-formed UTF-8 sequence at the start of `s` (shortest form, no surrogates,
// at most U+10FFFF), or nothing.
std::optional<CodePoint> decode_front(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return CodePoint{b0, 1};
  size_t len;
  char32_t c;
  // The smallest value that needs this length; the bytes C0 A0 decode to 0x20, below 0x80, and are
  // refused as overlong.
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E3 80 80 goes from 0x3 to 0xC0 to 0x3000.
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  return CodePoint{c, len};
}

// The well-formed sequence that ends `s`, or nothing.
std::optional<CodePoint> decode_back(std::string_view s) {
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    auto cp = decode_front(s.substr(s.size() - len));
    // The sequence must reach the end exactly: in "a" followed by 80, the "a" decodes with length
    // 1, not 2, so nothing is returned.
    if (cp && cp->length == len) return cp;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  for (auto cp = decode_front(text); cp && is_white_space(cp->value); cp = decode_front(text)) {
    text.remove_prefix(cp->length);
  }
  for (auto cp = decode_back(text); cp && is_white_space(cp->value); cp = decode_back(text)) {
    text.remove_suffix(cp->length);
  }
  return text;
}

}  // namespace zorv::update
