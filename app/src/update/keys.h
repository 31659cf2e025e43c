// The public keys that update downloads must be signed with, compiled in.
//
// They come from the key files that the CMake variables ZORV_UPDATE_MINISIGN_PUBKEY_FILE
// (a minisign public-key file) and ZORV_UPDATE_PQ_PUBKEY_FILE (the ML-DSA-65 key text)
// name at configure time, never from the environment at run time; without them zorv-sync
// holds none, and then it announces and installs no update. Test executables link the
// test keys of testkeys/ in their place, which zorv-sync never holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/error.h"

namespace zorv::update {

struct UpdateKeys {
  // Base64 of the whole minisign public-key file (152 characters), the form the
  // program's configuration holds it in; read it with read_minisign_public_key_base64.
  std::string_view minisign_public_key;
  // The post-quantum key text: base64 of the DER SubjectPublicKeyInfo of an ML-DSA-65
  // key (2,632 characters) and one LF, handed whole to verify_pq_signature.
  std::string_view pq_public_key;
};

inline constexpr std::string_view kNoUpdateKeys = "this build has no update keys";

// The keys of this build, or nothing when it was built without them. Both keys were
// checked for their form when the build made this function.
std::optional<UpdateKeys> update_keys();

// The keys, or the failure kNoUpdateKeys.
inline Result<UpdateKeys> require_update_keys() {
  if (auto keys = update_keys()) return *keys;
  return fail(std::string(kNoUpdateKeys));
}

}  // namespace zorv::update
