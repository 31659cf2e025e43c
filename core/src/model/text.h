// Text helpers that need Unicode tables.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

// Full Unicode lower-casing (final sigma included); invalid UTF-8 is returned unchanged.
std::string unicode_lower(std::string_view s);

}  // namespace zorv
