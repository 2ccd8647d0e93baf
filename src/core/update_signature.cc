/*
 * Checks an update package against a detached Base64 Ed25519 signature; cheap length checks on the
 * key and the decoded signature run before the cryptographic check.
 */
#include "core/update_signature.h"

#include <cstddef>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

}  // namespace

std::string update_public_key() { return {}; }

bool verify_update_signature(std::string_view package, std::string_view signature_text,
                             std::string_view public_key) {
  // A wrong-length key, including the empty result of update_public_key, is refused before any
  // decoding or verifying.
  if (public_key.size() != kPublicKeyBytes) return false;
  auto signature = base64::decode_strict(unicode::trim(signature_text), base64::Alphabet::Standard,
                                         base64::Padding::With);
  if (!signature || signature->size() != kSignatureBytes) return false;
  return crypto::ed25519_verify(public_key, package, *signature).has_value();
}

}  // namespace quelt
