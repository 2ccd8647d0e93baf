/*
 * Encrypts and decrypts stored text with AES-256-CBC and padded Standard Base64, using either the
 * built-in key and IV from storage_key_bytes and storage_iv_bytes or a caller's 32-character ASCII
 * override key. Each decrypter first checks looks_like_plaintext and returns such text untouched.
 * decrypt_content echoes its input when decryption fails. The _for_storage decrypters turn that
 * echo into an empty string. The override-key decrypter falls back to the built-in key when its
 * key is unusable or fails. Every step logs under one target, with lengths and at most the first 8
 * bytes in hex.
 */
#include "foundation/storage_crypto.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "foundation/hex_text.h"
#include "foundation/storage_secret.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_config::crypto";
// The AES block size; iv_block fits any IV to this length.
constexpr std::size_t kBlock = 16;

// Reinterprets the bytes as chars without copying, so the view lives only as long as the span's
// storage.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first 16 bytes of `iv`, zero-filled when shorter.
std::array<char, kBlock> iv_block(std::span<const std::uint8_t> iv) {
  // Value-initialised, so a 12-byte IV ends in 4 zero bytes; bytes past the 16th are ignored.
  std::array<char, kBlock> block{};
  std::copy_n(iv.begin(), std::min(iv.size(), kBlock), block.begin());
  return block;
}

// True for an empty key; each byte must be below 0x80.
bool all_ascii(std::string_view key) {
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A 31-character key holding one two-byte UTF-8 character is 32 bytes long but fails the ASCII
// test, so characters and key bytes always match one to one.
bool usable_override_key(std::string_view key) { return key.size() == 32 && all_ascii(key); }

// Reads exactly 32 bytes, so callers must have checked usable_override_key first.
std::span<const std::uint8_t, 32> key_span(std::string_view key) {
  return std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(key.data()), 32);
}

}  // namespace

// Callers pass trimmed text. Empty text counts as plaintext, so it is never decrypted. None of
// these first characters or prefixes can begin Standard Base64, so real ciphertext is never taken
// for plaintext.
bool looks_like_plaintext(std::string_view trimmed) {
  if (trimmed.empty()) return true;
  if (std::string_view("<[{#").find(trimmed.front()) != std::string_view::npos) return true;
  constexpr std::array<std::string_view, 6> kPlainPrefixes = {
      "---", "proxies:", "mixed-port:", "port:", "dns:", "rules:"};
  return std::any_of(kPlainPrefixes.begin(), kPlainPrefixes.end(),
                     [trimmed](std::string_view p) { return trimmed.starts_with(p); });
}

// Up to 16 lowercase hex digits, fewer when the input is shorter than 8 bytes.
std::string first8_hex(std::string_view bytes) { return lower_hex(bytes.substr(0, 8)); }

// Shows the first and last byte in hex with one "*" per byte between them: {0xab,0x01,0x02,0xcd}
// gives "ab**cd".
std::string mask_middle(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const std::size_t inner = bytes.size() >= 2 ? bytes.size() - 2 : 0;
  return fmt::format("{:02x}{}{:02x}", bytes.front(), std::string(inner, '*'), bytes.back());
}

// Trims, strictly decodes Base64 (Standard alphabet, padding required), decrypts and requires
// valid UTF-8. It returns nullopt and logs the failing step at the first failure.
std::optional<std::string> decrypt_base64_aes256_cbc(std::string_view text,
                                                     std::span<const std::uint8_t, 32> key,
                                                     std::span<const std::uint8_t> iv) {
  const std::string_view trimmed = unicode::trim(text);
  auto cipher = base64::decode_strict(trimmed, base64::Alphabet::Standard, base64::Padding::With);
  if (!cipher) {
    log::debug(kTarget, fmt::format("[Crypto] Base64 解码失败: in_len={} 首8字节hex={} err={}",
                                    trimmed.size(), first8_hex(trimmed), cipher.error().message()));
    return std::nullopt;
  }
  // The same IV fitting as encryption, so a text encrypted with a short IV decrypts with the same
  // short IV.
  const auto block = iv_block(iv);
  auto plain =
      crypto::aes_cbc_decrypt(as_chars(key), std::string_view(block.data(), block.size()), *cipher);
  if (!plain) {
    // Both the bad padding and the bad length errors are logged as "Unpad Error" instead of the
    // library's message.
    const bool padding = plain.error().kind == crypto::CryptoError::Kind::BadPadding ||
                         plain.error().kind == crypto::CryptoError::Kind::InvalidInputLength;
    log::warn(
        kTarget,
        fmt::format("[Crypto] AES-256-CBC PKCS7 padding 失败 cipher_len={} 首8字节hex={} err={}",
                    cipher->size(), first8_hex(*cipher),
                    padding ? std::string("Unpad Error") : plain.error().message()));
    return std::nullopt;
  }
  log::debug(kTarget,
             fmt::format("[Crypto] AES-256-CBC PKCS7 去 padding 成功: cipher_len={} plain_len={}",
                         cipher->size(), plain->size()));
  // Bytes that unpad correctly but are not UTF-8 text are rejected here, not returned.
  if (auto valid = unicode::validate_utf8(*plain); !valid) {
    log::warn(kTarget, fmt::format("[Crypto] UTF-8 转换失败: plain_len={} 首8字节hex={} err={}",
                                   plain->size(), first8_hex(*plain), valid.error().message()));
    return std::nullopt;
  }
  return std::move(*plain);
}

// Encrypts the text and returns padded Standard Base64; a failure comes back as an error message,
// not as an exception.
EncryptResult encrypt_aes256_cbc_base64(std::string_view plain,
                                        std::span<const std::uint8_t, 32> key,
                                        std::span<const std::uint8_t> iv) {
  const auto block = iv_block(iv);
  auto cipher =
      crypto::aes_cbc_encrypt(as_chars(key), std::string_view(block.data(), block.size()), plain);
  if (!cipher) {
    const bool padding = cipher.error().kind == crypto::CryptoError::Kind::BadPadding;
    return std::unexpected(
        fmt::format("AES-256 encrypt failed: {}",
                    padding ? std::string("Padding error") : cipher.error().message()));
  }
  return base64::encode(*cipher, base64::Alphabet::Standard, base64::Padding::With);
}

// Never fails: it returns the untrimmed input both for plaintext and for undecryptable text, so
// callers recognise failure by comparing the result with the input.
std::string decrypt_content(std::string_view input) {
  const std::string_view trimmed = unicode::trim(input);
  log::debug(kTarget, fmt::format("[Crypto] decrypt_content 开始 in_len={} trimmed_len={}",
                                  input.size(), trimmed.size()));
  if (looks_like_plaintext(trimmed)) {
    log::debug(
        kTarget,
        fmt::format("[Crypto] decrypt_content 命中明文分支 (JSON/HTML/YAML)，原样返回 len={}",
                    input.size()));
    return std::string(input);
  }
  const StorageKey key = storage_key_bytes();
  const StorageIv iv = storage_iv_bytes();
  // Only used in log lines; decryption tries the one built-in key whatever its origin.
  const bool custom = is_custom_key();
  log::debug(kTarget, fmt::format("[Crypto] decrypt_content 指纹检测: is_custom_key={} "
                                  "(false=默认分片 / true=构建注入分片)",
                                  custom));
  if (auto plain = decrypt_base64_aes256_cbc(trimmed, key, iv)) {
    log::debug(kTarget, fmt::format("[Crypto] decrypt_content 解密成功 in_len={} out_len={} "
                                    "is_custom_key={}",
                                    trimmed.size(), plain->size(), custom));
    return std::move(*plain);
  }
  if (custom) {
    log::debug(kTarget, fmt::format("[Crypto] 自定义 key 解密失败 in_len={} 首8字节hex={}",
                                    trimmed.size(), first8_hex(trimmed)));
  }
  log::debug(kTarget,
             fmt::format("[Crypto] decrypt_content 所有 key 都无法解密，原样返回 in_len={} "
                         "首8字节hex={}",
                         trimmed.size(), first8_hex(trimmed)));
  return std::string(input);
}

// Same as decrypt_content except that a failure yields an empty string.
std::string decrypt_for_storage(std::string_view input) {
  const std::string_view trimmed = unicode::trim(input);
  log::debug(kTarget, fmt::format("[Crypto] decrypt_for_storage 委托 decrypt_content in_len={}",
                                  input.size()));
  // Must come before the echo check below, which would otherwise empty every plaintext input.
  if (looks_like_plaintext(trimmed)) return std::string(input);
  std::string plain = decrypt_content(input);
  // An echo of the input means failure. A decrypted text that happens to equal the input or its
  // trimmed form is also read as failure.
  if (plain == input || plain == trimmed) {
    log::debug(kTarget,
               fmt::format("[Crypto] decrypt_for_storage: 密文解密失败,返回空串避免污染调用方 "
                           "in_len={}",
                           input.size()));
    return {};
  }
  log::debug(kTarget, fmt::format("[Crypto] decrypt_for_storage 完成 in_len={} out_len={}",
                                  input.size(), plain.size()));
  return plain;
}

// Uses only the built-in key and IV; a failure is logged as an error and returned to the caller.
EncryptResult encrypt_for_storage(std::string_view plain) {
  const StorageKey key = storage_key_bytes();
  const StorageIv iv = storage_iv_bytes();
  log::debug(kTarget, fmt::format("[Crypto] encrypt_for_storage 开始 plain_len={} is_custom_key={}",
                                  plain.size(), is_custom_key()));
  EncryptResult stored = encrypt_aes256_cbc_base64(plain, key, iv);
  if (stored) {
    log::debug(kTarget,
               fmt::format("[Crypto] encrypt_for_storage 成功 plain_len={} cipher_b64_len={}",
                           plain.size(), stored->size()));
  } else {
    log::error(kTarget, fmt::format("[Crypto] encrypt_for_storage 失败 plain_len={} err={}",
                                    plain.size(), stored.error()));
  }
  return stored;
}

// The IV is always the built-in one; only the key can be overridden.
EncryptResult encrypt_for_storage_with_override_key(std::string_view plain,
                                                    std::string_view override_key) {
  const StorageIv iv = storage_iv_bytes();
  if (usable_override_key(override_key)) {
    log::info(kTarget,
              fmt::format("[Crypto] encrypt_for_storage_with_override_key 使用 override_key "
                          "plain_len={}",
                          plain.size()));
    return encrypt_aes256_cbc_base64(plain, key_span(override_key), iv);
  }
  // An unusable override key silently falls back to the built-in key, logged only at debug level.
  log::debug(kTarget,
             fmt::format("[Crypto] encrypt_for_storage_with_override_key: override_key 不合法 "
                         "(bytes={} ascii={}),回退内置 key",
                         override_key.size(), all_ascii(override_key)));
  const StorageKey key = storage_key_bytes();
  return encrypt_aes256_cbc_base64(plain, key, iv);
}

std::string decrypt_for_storage_with_override_key(std::string_view input,
                                                  std::string_view override_key) {
  const std::string_view trimmed = unicode::trim(input);
  log::info(kTarget, fmt::format("[Crypto] decrypt_for_storage_with_override_key 开始 in_len={} "
                                 "override_bytes={}",
                                 trimmed.size(), override_key.size()));
  if (looks_like_plaintext(trimmed)) {
    log::info(kTarget, "[Crypto] decrypt_for_storage_with_override_key 命中明文分支");
    return std::string(input);
  }
  // On this path a failure returns the echoed input from decrypt_content, not the empty string
  // that the later paths return.
  if (!usable_override_key(override_key)) {
    log::debug(kTarget,
               "[Crypto] decrypt_for_storage_with_override_key: override_key 不合法,回退内置 key");
    return decrypt_content(input);
  }
  const StorageIv iv = storage_iv_bytes();
  if (auto plain = decrypt_base64_aes256_cbc(trimmed, key_span(override_key), iv)) {
    log::info(kTarget,
              fmt::format("[Crypto] decrypt_for_storage_with_override_key 用 override_key 解密成功 "
                          "out_len={}",
                          plain->size()));
    return std::move(*plain);
  }
  // Falling back after the override key fails lets one store hold texts encrypted under either
  // key.
  log::warn(kTarget,
            "[Crypto] decrypt_for_storage_with_override_key: override_key 解不开，回退内置 key "
            "重试（旧/新 key 混存场景）");
  std::string plain = decrypt_content(input);
  // Reached only when both keys fail; the empty result matches decrypt_for_storage.
  if (plain == input || plain == trimmed) {
    log::warn(kTarget, "[Crypto] decrypt_for_storage_with_override_key: 回退也失败,返空");
    return {};
  }
  return plain;
}

}  // namespace quelt
