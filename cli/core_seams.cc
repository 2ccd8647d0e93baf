/*
 * Fills the front end's seams from the core. The held engine stop releases its core handle when
 * destroyed. The signature check copies the build's public key into bytes and turns them back into
 * a string view for the core's verifier.
 */
#include "cli/core_seams.h"

#include <span>
#include <string>
#include <vector>

#include "core/update_signature.h"

namespace quelt::cli {

HeldCoreEngineStop::~HeldCoreEngineStop() { release_core(core_); }

UpdateSignatureCheck core_update_signature_check() {
  const std::string key = update_public_key();
  return UpdateSignatureCheck{
      .key = std::vector<std::uint8_t>(key.begin(), key.end()),
      .verify =
          [](std::string_view archive, std::string_view signature,
             std::span<const std::uint8_t> key) {
            const std::string_view key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
            return verify_update_signature(archive, signature, key_bytes);
          },
  };
}

}  // namespace quelt::cli
