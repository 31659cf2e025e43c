/*
 * Checks that ml_dsa65_public_key accepts exactly one encoding of a key. Small helpers build the
 * bytes from the inside out: each element gets its tag and length, and Spki nests them into a form
 * that is valid until a field is changed. The refusal cases start from that form and alter a
 * field, or edit bytes where the builder can't express the fault, so each refusal can be put down
 * to its own change.
 */
#include "update/der.h"

#include <gtest/gtest.h>

#include "model/base64.h"
#include "update/test_support.h"

namespace zorv::update {
namespace {

using testing::Bytes;

// One element, with its length in the shortest form or in `long_bytes` bytes.
Bytes tlv(std::uint8_t tag, const Bytes& content, size_t long_bytes = 0) {
  Bytes out = {tag};
  size_t n = content.size();
  if (n < 0x80 && long_bytes == 0) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // Two bytes reach up to 65,535, enough for these keys. A bit string of 1,953 bytes gets the
    // length 82 07 a1.
    if (long_bytes == 0) long_bytes = n < 0x100 ? 1 : 2;
    out.push_back(static_cast<std::uint8_t>(0x80 | long_bytes));
    // Highest byte first. Asking for more bytes than needed puts zeros in front, which is how the
    // lengths that aren't minimal are made.
    for (size_t i = long_bytes; i-- > 0;) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kOid65 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};

struct Spki {
  Bytes oid = kOid65;
  Bytes params;  // after the identifier
  std::uint8_t unused = 0;
  size_t key_size = kMlDsa65PublicKeyBytes;
  Bytes after_bits;           // inside the outer sequence, after the bit string
  Bytes after_all;            // after the outer sequence
  size_t outer_long = 0;      // length bytes of the outer sequence, 0 for the shortest
  size_t algorithm_long = 0;  // the same for the algorithm sequence

  // The seed is fixed, so each call gives the same bytes and a test can compare them with what
  // der() enclosed.
  Bytes key() const { return testing::seeded_bytes(key_size, 65); }
  Bytes der() const {
    const Bytes algorithm = tlv(0x30, cat(tlv(0x06, oid), params), algorithm_long);
    const Bytes bits = tlv(0x03, cat({unused}, key()));
    return cat(tlv(0x30, cat(cat(algorithm, bits), after_bits), outer_long), after_all);
  }
};

TEST(Der, ReadsTheOneFormOfAnMlDsa65Key) {
  const Spki good;
  const Bytes der = good.der();
  // The algorithm takes 13 bytes and the bit string 1,957; with the outer header of 4 that makes
  // 1,974.
  ASSERT_EQ(der.size(), kMlDsa65SpkiBytes);
  auto key = ml_dsa65_public_key(der);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->begin(), key->end()), good.key());
  // 4 bytes of outer header, 13 of algorithm, 4 of bit string header and 1 for the unused bits.
  EXPECT_EQ(key->data(), der.data() + 22);  // in place

  // The committed test key has that form too.
  auto test_key =
      decode_base64(std::string_view(zorv::testing::read_file(testing::test_keys() / "pq-test.pub"))
                        .substr(0, 2632));
  // 1,974 bytes are 658 groups of three, so 2,632 characters; whatever follows them in the file is
  // cut off.
  ASSERT_TRUE(test_key);
  EXPECT_TRUE(ml_dsa65_public_key(*test_key));
}

TEST(Der, RefusesEveryOtherForm) {
  struct Case {
    const char* what;
    Spki spki;
  };
  auto with = [](auto edit) {
    Spki s;
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"ML-DSA-44 identifier", with([](Spki& s) { s.oid.back() = 0x11; })},
      {"ML-DSA-87 identifier and key size", with([](Spki& s) {
         s.oid.back() = 0x13;
         s.key_size = 2592;
       })},
      {"identifier one byte longer", with([](Spki& s) { s.oid.push_back(0x01); })},
      {"NULL parameters", with([](Spki& s) {
         s.params = {0x05, 0x00};
       })},
      {"unused bits in the bit string", with([](Spki& s) { s.unused = 1; })},
      {"key one byte short", with([](Spki& s) { s.key_size -= 1; })},
      {"key one byte long", with([](Spki& s) { s.key_size += 1; })},
      {"an element after the bit string", with([](Spki& s) {
         s.after_bits = {0x05, 0x00};
       })},
      {"a byte after the key", with([](Spki& s) { s.after_all = {0x00}; })},
      {"outer length in three bytes", with([](Spki& s) { s.outer_long = 3; })},
      {"algorithm length in long form", with([](Spki& s) { s.algorithm_long = 1; })},
  };
  for (const Case& c : cases) EXPECT_FALSE(ml_dsa65_public_key(c.spki.der())) << c.what;

  // Byte edits of the good form: tags, BER lengths, cut short.
  const Bytes der = Spki().der();
  // Offsets refer to the good form: outer tag at 0, its length in 1 to 3, algorithm at 4,
  // identifier at 6, bit string at 17.
  auto edited = [&](size_t at, Bytes replace, size_t remove = 1) {
    Bytes out = der;
    out.erase(out.begin() + at, out.begin() + at + remove);
    out.insert(out.begin() + at, replace.begin(), replace.end());
    return out;
  };
  // The true outer length is 07 b2. With b3 the content would run past the input; with b1 one byte
  // is left over after the sequence.
  const std::pair<const char*, Bytes> edits[] = {
      {"outer tag SET", edited(0, {0x31})},
      {"algorithm tag", edited(4, {0x31})},
      {"identifier tag", edited(6, {0x04})},
      {"bit string tag OCTET STRING", edited(17, {0x04})},
      {"indefinite outer length", edited(1, {0x80}, 3)},
      {"outer length one too long", edited(3, {0xb3})},
      {"outer length one too short", edited(3, {0xb1})},
      {"cut short", Bytes(der.begin(), der.end() - 1)},
      {"empty", Bytes()},
  };
  for (const auto& [what, bytes] : edits) EXPECT_FALSE(ml_dsa65_public_key(bytes)) << what;
}

}  // namespace
}  // namespace zorv::update
