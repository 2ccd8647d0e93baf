/*
 * Builds encrypted middleware request paths and the IV text that goes with them. random_iv_hex
 * turns 8 random bytes into a 16-character hex IV, which is exactly the IV length encrypt_path
 * demands. encrypt_path checks the lengths, encrypts the path with AES-CBC, wraps the cipher text
 * in two Base64 layers and puts the middleware path in front. Failures come back as error texts.
 */
#include "foundation/path_crypto.h"

#include <fmt/format.h>

#include "foundation/hex_text.h"
#include "foundation/redact.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_config::crypto";

}  // namespace

std::expected<std::string, std::string> random_iv_hex() {
  auto bytes = crypto::random_bytes(8);
  if (!bytes) return std::unexpected(bytes.error().message());
  return lower_hex(*bytes);
}

std::expected<std::string, std::string> encrypt_path(std::string_view path, std::string_view key,
                                                     std::string_view iv,
                                                     std::string_view middleware_path) {
  // Redacted once and reused by both log lines, so the raw path never reaches the log.
  const RedactedText logged_path = redact_sensitive(path);
  log::info(kTarget,
            fmt::format("[Crypto] encrypt_path 开始 path={} middleware={} key_len={} iv_len={}",
                        logged_path.view(), middleware_path, key.size(), iv.size()));
  // The IV is checked before the key, so when both are wrong only the IV error is reported.
  if (iv.size() != 16) {
    log::error(kTarget, fmt::format("[Crypto] encrypt_path IV 长度 {} 非法（须 16）", iv.size()));
    return std::unexpected(fmt::format("中间件 IV 必须是 16 字节，实际 {}", iv.size()));
  }
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    log::error(kTarget, fmt::format("[Crypto] encrypt_path 中间件 key 长度 {} 非法（须 16/24/32）",
                                    key.size()));
    return std::unexpected(fmt::format("中间件 key 必须是 16 / 24 / 32 字节，实际 {}", key.size()));
  }
  auto cipher = crypto::aes_cbc_encrypt(key, iv, path);
  if (!cipher) {
    return std::unexpected(fmt::format("AES-CBC encrypt failed: {}", cipher.error().message()));
  }
  // The middleware undoes the URL-safe layer, then the standard one.
  const std::string standard =
      base64::encode(*cipher, base64::Alphabet::Standard, base64::Padding::With);
  // Encoding the standard Base64 text again leaves no "+" or "/" in the final path segment.
  const std::string url_safe =
      base64::encode(standard, base64::Alphabet::UrlSafe, base64::Padding::With);
  std::string result = fmt::format("{}/{}", middleware_path, url_safe);
  log::info(kTarget, fmt::format("[Crypto] encrypt_path 成功 path={} encrypted_len={}",
                                 logged_path.view(), result.size()));
  return result;
}

}  // namespace quelt
