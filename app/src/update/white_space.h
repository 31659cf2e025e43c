// Trimming by Unicode's White_Space property.
#pragma once

#include <string_view>

namespace zorv::update {

// True for the 25 code points with the White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// Look-alikes such as U+200B, U+FEFF and U+180E are not white space.
bool is_white_space(char32_t c);

// `text` without the white space at its two ends, read as UTF-8. Only well-formed
// sequences count: an overlong or broken sequence is not white space and stops the trim.
std::string_view trim_white_space(std::string_view text);

}  // namespace zorv::update
