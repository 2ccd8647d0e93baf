/*
 * Turns the client id from a registration answer into the three reserved bytes of the handshake.
 * parse_client_id first tries strict padded standard Base64 and keeps the result only when it
 * decodes to exactly three bytes. Otherwise it strips every leading "0x" and reads the rest with
 * parse_hex_u32; if that also fails, it returns zeros. The fallbacks log only the input's length
 * and, for hex, the parsed value, never the id text itself.
 */
#include "exits/warp_client_id.h"

#include <fmt/format.h>

#include <optional>

#include "platform/base64.h"
#include "platform/log.h"

namespace quelt::exits {
namespace {

constexpr std::string_view kTarget = "proxy_config::warp";

// Accumulates in 64 bits so the check after each digit catches a value past 32 bits before it can
// wrap. For example, nine digits "100000000" reach 0x100000000 on the last digit and give nothing.
// Leading zeros are accepted without limit.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
  // Only one '+' is removed, so "++1" fails at the second '+'.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::array<std::uint8_t, 3> parse_client_id(std::string_view client_id) {
  if (client_id.empty()) {
    log::warn(kTarget,
              "[WARP] parse_client_id: 空字符串 → 回退 [0,0,0]（Cloudflare 大概率拒绝握手）");
    return {0, 0, 0};
  }
  if (auto bytes =
          base64::decode_strict(client_id, base64::Alphabet::Standard, base64::Padding::With);
      bytes && bytes->size() == 3) {
    return {static_cast<std::uint8_t>((*bytes)[0]), static_cast<std::uint8_t>((*bytes)[1]),
            static_cast<std::uint8_t>((*bytes)[2])};
  }
  // Valid Base64 that decodes to other than three bytes also reaches here, so text made only of
  // hex digits is then read as a number.
  std::string_view hex = client_id;
  while (hex.starts_with("0x")) hex.remove_prefix(2);
  if (const std::optional<std::uint32_t> value = parse_hex_u32(hex)) {
    // Bits above the low 24 are dropped: 0x1ABCDEF keeps 0xABCDEF, giving bytes 0xAB, 0xCD, 0xEF
    // in that order.
    const std::uint32_t low = *value & 0xFFFFFFu;
    log::debug(kTarget,
               fmt::format("[WARP] parse_client_id: 通过 hex 解码 input_len={} parsed=0x{:06x}",
                           client_id.size(), low));
    return {static_cast<std::uint8_t>(low >> 16), static_cast<std::uint8_t>(low >> 8),
            static_cast<std::uint8_t>(low)};
  }
  log::warn(
      kTarget,
      fmt::format("[WARP] parse_client_id: 既不是 3-byte Base64 也不是 hex (len={}) → 回退 [0,0,0]",
                  client_id.size()));
  return {0, 0, 0};
}

}  // namespace quelt::exits
