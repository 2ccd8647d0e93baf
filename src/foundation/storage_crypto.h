#pragma once
// The at-rest form of every encrypted store and cache: one line of standard
// Base64 ("=" padded) of the AES-256-CBC (PKCS#7) encryption of the UTF-8
// plaintext under the storage key and IV (storage_secret.h). No header, no
// per-file IV, no tag: equal plaintexts give equal stored texts, and an
// n-byte plaintext gives 16 * (n / 16 + 1) bytes of ciphertext.
//
// Readers pass plaintext through: a text that looks like a plain document
// (see looks_like_plaintext) comes back unchanged, so stores written plain by
// older versions stay readable.
//
// Stateless and thread-safe. Logs under target "proxy_config::crypto" with
// lengths, flags and at most the first eight bytes of the data in hex; never
// the key or the IV. Failures come back as values, never as exceptions.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelt {

// Error results of the encrypting operations are texts of the form
// "AES-256 encrypt failed: {}".
using EncryptResult = std::expected<std::string, std::string>;

// The stored text of `plain` (not trimmed) under the storage key.
[[nodiscard]] EncryptResult encrypt_for_storage(std::string_view plain);

// The plaintext of a stored text; `input` unchanged when it looks like
// plaintext (after trimming); the empty text when it cannot be decrypted
// (callers treat that as a missing or damaged store).
[[nodiscard]] std::string decrypt_for_storage(std::string_view input);

// Like decrypt_for_storage, but `input` unchanged when it cannot be
// decrypted, for documents that may arrive plain, as Base64 JSON or
// encrypted (the caller tests the result).
[[nodiscard]] std::string decrypt_content(std::string_view input);

// An override key is usable when it is exactly 32 bytes, all ASCII; then its
// bytes are the AES-256 key (the IV stays the storage IV). An unusable one
// falls back to the storage key.
[[nodiscard]] EncryptResult encrypt_for_storage_with_override_key(std::string_view plain,
                                                                  std::string_view override_key);
// Tries a usable override key first, then the storage key. The empty text
// when both fail; `input` unchanged when the override key is unusable and
// the storage key fails.
[[nodiscard]] std::string decrypt_for_storage_with_override_key(std::string_view input,
                                                                std::string_view override_key);

// For a trimmed text: empty, first byte "<", "[", "{" or "#", or starting
// with "---", "proxies:", "mixed-port:", "port:", "dns:" or "rules:"
// (case-sensitive). None of these can start a stored text.
[[nodiscard]] bool looks_like_plaintext(std::string_view trimmed);

// Decodes strict standard Base64 (canonical padding) of the trimmed text and
// decrypts it; nothing when the text does not decode, the padding is bad or
// the plaintext is not UTF-8. `iv`: its first 16 bytes, zero-filled when
// shorter.
[[nodiscard]] std::optional<std::string> decrypt_base64_aes256_cbc(
    std::string_view text, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> iv);

// Standard Base64 of the AES-256-CBC encryption of `plain`; IV as above.
[[nodiscard]] EncryptResult encrypt_aes256_cbc_base64(std::string_view plain,
                                                      std::span<const std::uint8_t, 32> key,
                                                      std::span<const std::uint8_t> iv);

// The first min(8, n) bytes as lower-case hex ("" for no bytes).
[[nodiscard]] std::string first8_hex(std::string_view bytes);

// First byte in hex, "*" for each inner byte, last byte in hex: 34
// characters for the storage key, 18 for the IV.
[[nodiscard]] std::string mask_middle(std::span<const std::uint8_t> bytes);

}  // namespace quelt
