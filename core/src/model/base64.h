// Base64 in the standard alphabet of RFC 4648, read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// Decodes canonical base64 and nothing else: the alphabet "A"-"Z", "a"-"z", "0"-"9",
// "+", "/" (the URL-safe "-" and "_" are refused); the length a multiple of 4, with one
// or two "=" at the end exactly when the decoded length is not a multiple of 3, and no
// "=" anywhere else; the unused low bits of the last character before the padding zero.
// Any other character, a blank or a line end included, fails. "" decodes to no bytes.
// So each byte string has exactly one text that decodes to it.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The canonical base64 text of `bytes`, padded, on one line.
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace zorv
