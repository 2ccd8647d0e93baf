/*
 * Finds the JSON text inside a downloaded configuration body and checks that it parses.
 * try_decrypt trims the body and hands it to candidate_of, which tries three formats in a fixed
 * order: plain JSON, then strict Base64 of JSON, then decryption. The first one that looks like
 * JSON wins. When none fits, candidate_of returns the trimmed input unchanged. That input still
 * goes to the parser, so the failure is reported as a parser error rather than a format error.
 */
#include "resilience/config_body.h"

#include <fmt/format.h>

#include "foundation/storage_crypto.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::resilience {
namespace {

constexpr std::string_view kTarget = "proxy_resilience::config";

// Only the first byte is checked, so "{x" passes here and is left for the parser to reject; empty
// text never passes.
bool starts_like_json(std::string_view text) {
  return !text.empty() && (text.front() == '{' || text.front() == '[');
}

// The candidate JSON text, chosen by the first format that fits.
std::string candidate_of(std::string_view t) {
  if (starts_like_json(t)) {
    log::debug(kTarget, fmt::format("[ConfigFetcher] try_decrypt 检测到明文 JSON，长度={}", t.size()));
    return std::string(t);
  }
  auto decoded = base64::decode_strict(t, base64::Alphabet::Standard, base64::Padding::With);
  // All three tests must hold: strict decoding, valid UTF-8, and '{' or '[' after trimming.
  // Otherwise the text falls through to decryption.
  if (decoded && unicode::is_valid_utf8(*decoded) && starts_like_json(unicode::trim(*decoded))) {
    log::info(kTarget, fmt::format("[ConfigFetcher] try_decrypt Base64 解码成功 in_len={} out_len={}",
                                   t.size(), decoded->size()));
    return std::move(*decoded);
  }
  std::string decrypted = decrypt_content(t);
  // Only the decrypted text's leading blanks are ignored for this test; the untrimmed decryption
  // is what gets returned.
  if (starts_like_json(unicode::trim_start(decrypted))) {
    log::info(kTarget, fmt::format("[ConfigFetcher] try_decrypt AES 解密成功 in_len={} out_len={}",
                                   t.size(), decrypted.size()));
    return decrypted;
  }
  log::warn(kTarget,
            "[ConfigFetcher] try_decrypt 三种格式都无法识别 (非 JSON / 非 Base64-JSON / 非 AES)",
            {{"content_len", t.size()}});
  return std::string(t);
}

}  // namespace

std::expected<std::string, std::string> try_decrypt(std::string_view text) {
  std::string candidate = candidate_of(unicode::trim(text));
  auto parsed = json::parse(candidate);
  if (!parsed) {
    return std::unexpected(
        "内容非合法 JSON（可能是加密内容旧 key 不匹配 / 服务端返回非 JSON / 内容损坏）: " +
        parsed.error().text());
  }
  // Returns the candidate text itself, not a re-serialised parse, so the body's own formatting is
  // kept.
  return candidate;
}

}  // namespace quelt::resilience
