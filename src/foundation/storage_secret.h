#pragma once
// The storage key and IV: one 32-byte AES-256 key and one 16-byte CBC IV,
// fixed for the build (build settings QUELT_STORAGE_KEY_HEX and
// QUELT_STORAGE_IV_HEX). They encrypt every store and cache and key the log
// files. Neither is held whole anywhere in the program: each call assembles
// the value from generated tables into an array the caller owns, and nothing
// caches it. Thread-safe.

#include <array>
#include <cstdint>

namespace quelt {

using StorageKey = std::array<std::uint8_t, 32>;
using StorageIv = std::array<std::uint8_t, 16>;

[[nodiscard]] StorageKey storage_key_bytes();
[[nodiscard]] StorageIv storage_iv_bytes();

// True when this build was given a key other than the default one (the
// SHA-256 of the assembled key's hex text differs from that of the default).
// Changes log output only.
[[nodiscard]] bool is_custom_key();

}  // namespace quelt
