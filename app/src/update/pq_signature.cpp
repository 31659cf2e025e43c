#include "update/pq_signature.h"

// PQClean's header, C without its own extern "C".
extern "C" {
#include <api.h>
}

#include <string>

#include "model/base64.h"
#include "update/der.h"
#include "update/white_space.h"

namespace zorv::update {

static_assert(PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES == kMlDsa65PublicKeyBytes);

Result<void> verify_pq_signature(std::span<const std::uint8_t> message,
                                 std::string_view signature_text, std::string_view key_text) {
  auto key = decode_base64(trim_white_space(key_text));
  if (!key) return fail(std::string(kPqKeyNotBase64));
  auto signature = decode_base64(trim_white_space(signature_text));
  if (!signature) return fail(std::string(kPqSignatureNotBase64));
  // PQClean reads exactly 1,952 key bytes from the pointer it is given, unchecked: the
  // DER reader is what makes sure they are there and are an ML-DSA-65 key. It checks
  // the signature's length itself.
  auto raw_key = ml_dsa65_public_key(*key);
  if (!raw_key) return fail(std::string(kPqNotSigned));
  if (PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(signature->data(), signature->size(), message.data(),
                                               message.size(), raw_key->data()) != 0) {
    return fail(std::string(kPqNotSigned));
  }
  return {};
}

}  // namespace zorv::update
