/*
 * Reads minisign key and signature files and verifies signatures with libsodium. Both kinds of
 * file take the same way in: lines_of cuts the text into an exact number of lines and decode_line
 * turns a base64 line into an exact number of bytes, so the fixed offsets used afterwards stay in
 * range. verify_minisign then checks two signatures in turn, one for the message and one that ties
 * the trusted comment to the first. Its comment is what signed_version should be given, since that
 * function only parses and checks no signature. No state is kept between calls.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "model/base64.h"
#include "update/white_space.h"

namespace zorv::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The layout behind both sizes: two algorithm bytes at offset 0, eight bytes of key id at 2, and
// the key or signature from 10 on.
constexpr size_t kPublicKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;           // 74

// `what` split into exactly `count` lines. A line ends with LF or CR LF, the last one
// maybe with nothing; a NUL or a CR anywhere else is refused, since minisign itself
// would cut the line there and so read another comment than we do.
Result<std::vector<std::string_view>> lines_of(std::string_view text, std::string_view what,
                                               size_t count) {
  // These views point into `text`, so the caller's text must outlive them.
  std::vector<std::string_view> lines;
  // Stops when nothing is left, so a final LF adds no empty line: "a\nb" and "a\nb\n" both give
  // two lines, "a\nb\n\n" gives three.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its LF. npos + 1 would wrap to 0 and start over from the beginning,
    // hence the separate case.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Takes off one CR only; a second one before the LF is still there for the check below to
    // refuse.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lines.size() == count) {
      return fail(std::string(what) + " has more than " + std::to_string(count) + " lines");
    }
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return fail(std::string(what) + "'s line " + std::to_string(lines.size() + 1) +
                  " holds a NUL or a carriage return");
    }
    lines.push_back(line);
  }
  if (lines.size() < count) {
    return fail(std::string(what) + " is cut short: it has " + std::to_string(lines.size()) +
                " of its " + std::to_string(count) + " lines");
  }
  return lines;
}

// The bytes of a base64 line that must decode to exactly `size` bytes.
Result<std::vector<std::uint8_t>> decode_line(std::string_view line, size_t size,
                                              std::string_view what, int number) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != size) {
    return fail(std::string(what) + "'s line " + std::to_string(number) + " isn't base64 of " +
                std::to_string(size) + " bytes");
  }
  return std::move(*bytes);
}

// Two algorithm bytes for a message, printable or as \xNN.
std::string algorithm_text(const std::uint8_t* alg) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "\"";
  for (int i = 0; i < 2; ++i) {
    // The quote and the backslash are escaped as well, so the quoted text can be read in one way
    // only: 'E' and a line feed come out as "E\x0A".
    if (alg[i] >= 0x20 && alg[i] < 0x7f && alg[i] != '"' && alg[i] != '\\') {
      out += static_cast<char>(alg[i]);
    } else {
      out += "\\x";
      out += digits[alg[i] >> 4];
      out += digits[alg[i] & 15];
    }
  }
  return out + "\"";
}

Result<void> start_sodium() {
  // sodium_init gives 1 when the library is already set up, which is no failure, so this can run
  // before each verification.
  if (sodium_init() < 0) return fail("libsodium couldn't start");
  return {};
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The last byte comes first because the id is a little-endian number: 01 followed by seven zero
  // bytes prints as 0000000000000001. The test comes before the decrement, so the unsigned index
  // ends at 0 correctly.
  for (size_t i = key_id.size(); i-- > 0;) {
    out += digits[key_id[i] >> 4];
    out += digits[key_id[i] & 15];
  }
  return out;
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text) {
  constexpr std::string_view what = "the minisign public key";
  ZORV_ASSIGN_OR_RETURN(auto lines, lines_of(file_text, what, 2));
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return fail("the minisign public key's line 1 isn't an untrusted comment");
  }
  ZORV_ASSIGN_OR_RETURN(auto bytes, decode_line(lines[1], kPublicKeyBytes, what, 2));
  if (bytes[0] != 'E' || bytes[1] != 'd') {
    return fail("the minisign public key's algorithm is " + algorithm_text(bytes.data()) +
                ", not \"Ed\"");
  }
  MinisignPublicKey key;
  std::copy_n(bytes.begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes.begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<MinisignPublicKey> read_minisign_public_key_base64(std::string_view base64_text) {
  auto file = decode_base64(trim_white_space(base64_text));
  if (!file) return fail("the minisign public key isn't base64");
  // The view borrows from `file`, which lives long enough: the key is copied into arrays before
  // this returns.
  return read_minisign_public_key(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<std::string> read_minisig_base64(std::string_view base64_text) {
  auto file = decode_base64(trim_white_space(base64_text));
  if (!file) return fail("the minisign signature isn't base64");
  return std::string(file->begin(), file->end());
}

Result<MinisignVerified> verify_minisign(std::span<const std::uint8_t> message,
                                         std::string_view minisig_text,
                                         const MinisignPublicKey& key) {
  constexpr std::string_view what = "the minisign signature";
  ZORV_TRY(start_sodium());
  ZORV_ASSIGN_OR_RETURN(auto lines, lines_of(minisig_text, what, 4));
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return fail("the minisign signature's line 1 isn't an untrusted comment");
  }
  ZORV_ASSIGN_OR_RETURN(auto sig, decode_line(lines[1], kSignatureBytes, what, 2));
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return fail("the minisign signature's line 3 isn't a trusted comment");
  }
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  ZORV_ASSIGN_OR_RETURN(auto global, decode_line(lines[3], crypto_sign_BYTES, what, 4));

  // Decides what the signature is checked against, the hash or the message itself. A changed label
  // therefore picks the wrong input, and the check below fails.
  const bool hashed = sig[0] == 'E' && sig[1] == 'D';
  if (!hashed && !(sig[0] == 'E' && sig[1] == 'd')) {
    return fail("the minisign signature's algorithm is " + algorithm_text(sig.data()) +
                ", not \"ED\" or \"Ed\"");
  }
  std::array<std::uint8_t, 8> key_id;
  std::copy_n(sig.begin() + 2, 8, key_id.begin());
  // Compared before any signature check, so that a file signed with another key gets a message
  // naming both ids instead of a plain mismatch.
  if (key_id != key.key_id) {
    return fail("the minisign signature is from key " + minisign_key_id_text(key_id) +
                ", not from key " + minisign_key_id_text(key.key_id));
  }
  const std::uint8_t* signature = sig.data() + 10;

  int bad;
  if (hashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash;
    // 64 bytes of output make this BLAKE2b-512; the null key of length 0 makes it the unkeyed
    // hash.
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data());
  }
  if (bad != 0) return fail("the minisign signature doesn't match the download");

  // The global signature covers the 64 signature bytes, without the ten before them, and then the
  // comment without its prefix and line end. A comment of 31 characters makes 95 bytes.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the minisign trusted comment \"" + std::string(comment) +
                "\" isn't signed by key " + minisign_key_id_text(key.key_id));
  }
  return MinisignVerified{std::string(comment)};
}

Result<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kToken = "version:";
  std::optional<std::string_view> version;
  size_t at = 0;
  while (at < trusted_comment.size()) {
    // The last token has no separator after it, so npos is clamped to the size. In "a version:1"
    // the tokens are 0 to 1 and 2 to 11, then `at` is 12 and the loop ends. Two separators in a
    // row give an empty token, which is skipped.
    const size_t end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const std::string_view token = trusted_comment.substr(at, end - at);
    at = end + 1;
    if (!token.starts_with(kToken)) continue;
    // A repeated token fails even when both values are equal, so no rule is needed for which one
    // counts.
    if (version) {
      return fail("the trusted comment \"" + std::string(trusted_comment) +
                  "\" names more than one version");
    }
    version = token.substr(kToken.size());
  }
  if (!version || version->empty()) {
    return fail("the trusted comment \"" + std::string(trusted_comment) + "\" names no version");
  }
  return std::string(*version);
}

}  // namespace zorv::update
