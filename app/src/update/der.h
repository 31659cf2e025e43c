// A strict reader of the one DER structure the update check takes: the
// SubjectPublicKeyInfo of an ML-DSA-65 public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zorv::update {

inline constexpr size_t kMlDsa65PublicKeyBytes = 1952;
inline constexpr size_t kMlDsa65SpkiBytes = 1974;

// The raw 1,952-byte ML-DSA-65 public key inside `der`, which must be exactly
//   SEQUENCE { SEQUENCE { OBJECT IDENTIFIER 2.16.840.1.101.3.4.3.18 }, BIT STRING }
// with no parameters after the identifier, a BIT STRING with no unused bits holding
// 1,952 bytes, and nothing after any element. Lengths must be definite and minimal (DER,
// not BER). Anything else, another parameter set's key included, gives nothing. The
// result points into `der`.
std::optional<std::span<const std::uint8_t, kMlDsa65PublicKeyBytes>> ml_dsa65_public_key(
    std::span<const std::uint8_t> der);

}  // namespace zorv::update
