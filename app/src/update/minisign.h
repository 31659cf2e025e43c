// minisign signatures (Ed25519, libsodium), as the release signs its installer files.
//
// A public-key file is two lines: "untrusted comment: …" and base64 of "Ed", the 8-byte
// key id and the 32-byte Ed25519 key. A signature file (.minisig) is four lines:
// "untrusted comment: …"; base64 of the algorithm ("ED": the Ed25519 signature is over
// the BLAKE2b-512 hash of the file; legacy "Ed": over the file itself), the key id and
// the 64-byte signature; "trusted comment: …"; base64 of the global signature, which
// signs the file signature followed by the trusted comment, so the comment can't be
// changed either. Lines end with LF (CR LF is taken too); the last line end may be left
// out. base64 is read by decode_base64 (canonical).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/error.h"

namespace zorv::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignVerified {
  // The text after "trusted comment: ", which the global signature covers.
  std::string trusted_comment;
};

// The key in the text of a minisign public-key file.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text);

// The key in base64 of a whole public-key file (the form the program's configuration
// holds it in).
Result<MinisignPublicKey> read_minisign_public_key_base64(std::string_view base64_text);

// The text of the .minisig file carried as base64 of the whole file (the form of a
// release record's signature).
Result<std::string> read_minisig_base64(std::string_view base64_text);

// Checks that the signature file `minisig_text` signs `message` with `key`: its format,
// its algorithm, that its key id is the key's, the signature over the file and the
// global signature over the trusted comment. Gives the trusted comment.
Result<MinisignVerified> verify_minisign(std::span<const std::uint8_t> message,
                                         std::string_view minisig_text,
                                         const MinisignPublicKey& key);

// The version a trusted comment names with its one token "version:<v>" (tokens are
// parted by blanks and tabs). No such token, an empty value or two such tokens fail.
// The value is not checked here.
Result<std::string> signed_version(std::string_view trusted_comment);

// A key id as minisign prints it: 16 upper-case hexadecimal digits of the
// little-endian number.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace zorv::update
