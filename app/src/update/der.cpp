#include "update/der.h"

#include <algorithm>
#include <array>

namespace zorv::update {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kObjectIdentifier = 0x06;
constexpr std::uint8_t kBitString = 0x03;
// 2.16.840.1.101.3.4.3.18, id-ml-dsa-65.
constexpr std::array<std::uint8_t, 9> kIdMlDsa65 = {0x60, 0x86, 0x48, 0x01, 0x65,
                                                    0x03, 0x04, 0x03, 0x12};

// Takes one element with tag `tag` off the front of `in` and gives its content. The
// length is definite and in its shortest form: one byte below 128, else 0x81..0x84 and
// that many bytes, the first not zero, the value not below 128.
std::optional<Bytes> take(Bytes& in, std::uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  size_t length = in[1];
  size_t header = 2;
  if (length >= 0x80) {
    const size_t count = length & 0x7f;
    if (count == 0 || count > 4 || in.size() < 2 + count || in[2] == 0) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    if (length < 0x80) return std::nullopt;
    header += count;
  }
  if (in.size() - header < length) return std::nullopt;
  Bytes content = in.subspan(header, length);
  in = in.subspan(header + length);
  return content;
}

}  // namespace

std::optional<std::span<const std::uint8_t, kMlDsa65PublicKeyBytes>> ml_dsa65_public_key(
    Bytes der) {
  auto spki = take(der, kSequence);
  if (!spki || !der.empty()) return std::nullopt;
  auto algorithm = take(*spki, kSequence);
  if (!algorithm) return std::nullopt;
  auto bits = take(*spki, kBitString);
  if (!bits || !spki->empty()) return std::nullopt;
  auto oid = take(*algorithm, kObjectIdentifier);
  if (!oid || !algorithm->empty() || !std::ranges::equal(*oid, kIdMlDsa65)) return std::nullopt;
  if (bits->size() != 1 + kMlDsa65PublicKeyBytes || (*bits)[0] != 0) return std::nullopt;
  return bits->subspan<1, kMlDsa65PublicKeyBytes>();
}

}  // namespace zorv::update
