#pragma once
// The self-update's trust anchor: the public key the build carries and the
// check of a downloaded package against its detached signature file. Pure;
// nothing is logged (the caller reports a refused package).

#include <string>
#include <string_view>

namespace quelt {

// The raw Ed25519 public key (32 bytes) that update packages are signed
// with. This build carries none: the result is empty, and the self-update,
// which needs exactly 32 bytes, stops before it downloads anything.
[[nodiscard]] std::string update_public_key();

// True only when `public_key` is a 32-byte valid Ed25519 point encoding,
// `signature_text` (white space around it trimmed) is canonical padded
// standard Base64 of exactly 64 bytes, and those bytes are a strict Ed25519
// signature (RFC 8032; S below the group order, neither R nor the key of
// small order) of the whole package.
[[nodiscard]] bool verify_update_signature(std::string_view package,
                                           std::string_view signature_text,
                                           std::string_view public_key);

}  // namespace quelt
