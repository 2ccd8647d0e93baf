/*
 * Checks a VLESS encryption string and returns the first rule it breaks as a message for the user.
 * check_vless_encryption splits the value on '.', checks the key-exchange name, the mode and the
 * rtt segment, then sorts each later segment by length: one under 20 characters is padding and is
 * only collected, a longer one must decode as unpadded URL-safe Base64 to an X25519 or ML-KEM-768
 * key. Only after every key passes does check_vless_padding judge the collected padding segments
 * in their order.
 */
#include "node/vless_encryption.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "platform/base64.h"

namespace quelt::node {
namespace {

constexpr std::string_view kKeyExchange = "mlkem768x25519plus";
constexpr std::size_t kKeySegmentMin = 20;  // shorter segments are padding
constexpr std::size_t kX25519KeyBytes = 32;
constexpr std::size_t kMlKemKeyBytes = 1184;
constexpr std::int64_t kPaddingTotalMax = 65553;

// Keeps empty parts and never returns an empty vector: "a..b" gives "a", "", "b", and "" gives one
// empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// One or more ASCII digits, optionally after "+", up to 2147483647.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // A lone "+" becomes empty and fails, and a '-' fails the digit test, so results lie in 0 to
  // 2147483647.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit sum never overflows: "2147483648" fails on its last
    // digit.
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Every twelve-bit coefficient of the first 1152 bytes must be at most 3328.
bool ml_kem_coefficients_in_range(std::string_view key) {
  // Reads 384 groups of three bytes, each holding two twelve-bit values, low value first: bytes FF
  // 0F 00 give 255 + 15*256 = 4095, which fails. The key must hold at least 1152 bytes; the caller
  // passes only 1184-byte keys, whose last 32 bytes are not checked here.
  for (std::size_t i = 0; i + 3 <= 1152; i += 3) {
    const auto b0 = static_cast<unsigned>(static_cast<unsigned char>(key[i]));
    const auto b1 = static_cast<unsigned>(static_cast<unsigned char>(key[i + 1]));
    const auto b2 = static_cast<unsigned>(static_cast<unsigned char>(key[i + 2]));
    if (b0 + (b1 & 15) * 256 > 3328 || (b1 >> 4) + b2 * 16 > 3328) return false;
  }
  return true;
}

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

}  // namespace

std::expected<void, std::string> check_vless_encryption(std::string_view value, VlessForm form) {
  const std::vector<std::string_view> segments = split(value, '.');
  // Fewer than four segments means nothing follows the rtt segment.
  if (segments.size() < 4 || segments[0] != kKeyExchange) {
    return fail("不是 " + std::string(kKeyExchange) + ".<mode>.<rtt>.<key…> 客户端格式");
  }
  const std::string_view mode = segments[1];
  if (mode != "native" && mode != "xorpub" && mode != "random") {
    return fail("第 2 段 '" + std::string(mode) + "' 应为 native / xorpub / random");
  }
  const std::string_view rtt = segments[2];
  if (rtt != "0rtt" && rtt != "1rtt") {
    return fail("第 3 段 '" + std::string(rtt) +
                "' 应为 0rtt / 1rtt（600s 之类是服务端 decryption 的格式）");
  }
  std::vector<std::string_view> padding;
  std::size_t keys = 0;
  for (std::size_t i = 3; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    // Short segments are never decoded; under Xray a short segment after any key fails at once,
    // whatever follows it.
    if (segment.size() < kKeySegmentMin) {
      if (form == VlessForm::Xray && keys > 0) return fail("xray 要求填充段全部排在密钥段之前");
      padding.push_back(segment);
      continue;
    }
    auto key = base64::decode_strict(segment, base64::Alphabet::UrlSafe, base64::Padding::Without,
                                     base64::TrailingBits::Allow);
    if (!key) return fail("密钥段不是无填充的 URL-safe base64");
    if (key->size() != kX25519KeyBytes && key->size() != kMlKemKeyBytes) {
      return fail("密钥段解出 " + std::to_string(key->size()) +
                  " 字节，应为 32（X25519）或 1184（ML-KEM-768）");
    }
    // Only the 1184-byte form has coefficients to check.
    if (key->size() == kMlKemKeyBytes && !ml_kem_coefficients_in_range(*key)) {
      return fail("ML-KEM-768 公钥系数越界");
    }
    ++keys;
  }
  if (keys == 0) return fail("没有密钥段");
  // Padding is judged last, so a bad key is reported before bad padding.
  return check_vless_padding(padding);
}

std::expected<void, std::string> check_vless_padding(std::span<const std::string_view> segments) {
  std::int64_t total = 0;
  for (std::size_t n = 0; n < segments.size(); ++n) {
    const std::string segment(segments[n]);
    const std::vector<std::string_view> parts = split(segments[n], '-');
    // More than three parts pass the shape test: "1-2-3-4" is judged by its first three, while
    // "1--3" fails for its empty middle part.
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return fail("填充段 '" + segment + "' 应为 a-b-c");
    }
    const auto a = parse_i32(parts[0]);
    const auto b = parse_i32(parts[1]);
    const auto c = parse_i32(parts[2]);
    if (!a || !b || !c) return fail("填充段 '" + segment + "' 含非整数或超出 32 位范围");
    // Only the first padding segment has these lower bounds.
    if (n == 0 && (*a < 100 || *b < 35 || *c < 35)) {
      return fail("首个填充段 '" + segment + "' 需满足 a≥100、b≥35、c≥35");
    }
    // Each term is below 2^31, so no text could hold enough segments for the
    // sum to reach the bounds of 64 bits.
    if (n % 2 == 0) total += std::max(*b, *c);
  }
  // Only segments 0, 2, 4 and so on add to the total: "100-35-40", "1-90-90", "5-60-10" give 40 +
  // 60 = 100, the middle one's 90 not counted.
  if (total > kPaddingTotalMax) return fail("填充总长超过 65553");
  return {};
}

}  // namespace quelt::node
