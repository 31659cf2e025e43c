// Text helpers that need Unicode tables.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

// Full Unicode lower-casing (final sigma included); invalid UTF-8 is returned unchanged.
std::string unicode_lower(std::string_view s);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, for showing a text
// that is only displayed (valid text comes back unchanged).
std::string lossy_utf8(std::string_view s);

// Whether a scalar value has the Unicode property White_Space.
bool is_unicode_space(char32_t c);
// Valid UTF-8 text without the Unicode white space at both ends (a view into `s`).
std::string_view trim_unicode_space(std::string_view s);

}  // namespace zorv
