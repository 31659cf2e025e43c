// Encodings of text placed in URLs.
#pragma once

#include <string>
#include <string_view>

namespace zorv::http {

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a space
// becomes "+", every other byte becomes "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

// Percent-encoding that keeps only the unreserved characters (letters, digits and
// "-._~"); a space becomes "%20".
std::string percent_encode(std::string_view text);

// A text as one segment of a URL path, whatever it holds: percent_encode, and the dots
// of "." and ".." encoded too (as they stand, a URL parser takes them for steps up or
// along the path).
std::string path_segment(std::string_view text);

// Appends "key=value", both form-encoded, to the query of `url`: after "?" when the
// URL has no query yet, else after "&", so pairs already there keep their place.
void append_query_pair(std::string& url, std::string_view key, std::string_view value);

}  // namespace zorv::http
