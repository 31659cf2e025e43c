// The post-quantum check on a downloaded update: an ML-DSA-65 signature (FIPS 204, pure
// mode, empty context) over the whole file, against a built-in public key.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "model/error.h"

namespace zorv::update {

// The three failures; each is the whole message of the error.
inline constexpr std::string_view kPqKeyNotBase64 = "the post-quantum public key isn't base64";
inline constexpr std::string_view kPqSignatureNotBase64 = "the post-quantum signature isn't base64";
inline constexpr std::string_view kPqNotSigned =
    "the download isn't signed with Zorv's post-quantum update key";

// Checks that `signature_text` signs `message` under `key_text`. Both texts are base64
// (read by decode_base64: canonical, standard alphabet, so URL-safe text fails) after
// the White_Space at their ends is trimmed; the key text decodes to the DER
// SubjectPublicKeyInfo of an ML-DSA-65 key (1,974 bytes). The key is read first, so two
// bad texts give kPqKeyNotBase64. Any other failure (a key that isn't an ML-DSA-65
// SubjectPublicKeyInfo, a signature of the wrong length, one that doesn't verify) gives
// kPqNotSigned. Pure: reads `message` in place, keeps and logs nothing.
Result<void> verify_pq_signature(std::span<const std::uint8_t> message,
                                 std::string_view signature_text, std::string_view key_text);

}  // namespace zorv::update
