#pragma once
// The check of a VLESS "encryption" value: apart from "none" (which
// normalize_none turns into no encryption before this is reached), engines
// accept only the client form of the post-quantum VLESS encryption:
//   mlkem768x25519plus.<native|xorpub|random>.<0rtt|1rtt>.<padding and keys…>
// with at least one key segment (unpadded URL-safe Base64 of an X25519 key,
// 32 bytes, or an ML-KEM-768 encapsulation key, 1184 bytes) and padding
// segments "a-b-c" (fewer than 20 bytes each).
//
// A failure is one Chinese sentence for the user, from the first rule that
// fails. Pure functions.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quelt::node {

// The two strictnesses differ in one rule: the Xray engine wants every
// padding segment before the first key segment.
enum class VlessForm { Ordinary, Xray };

// `value` is already trimmed and known not to be "none".
[[nodiscard]] std::expected<void, std::string> check_vless_encryption(std::string_view value,
                                                                      VlessForm form);

// The padding rules alone, over the padding segments in their order: each
// "a-b-c" of signed 32-bit decimals, the first with a >= 100, b >= 35 and
// c >= 35, and the larger of b and c summed over the even-numbered segments
// at most 65553.
[[nodiscard]] std::expected<void, std::string> check_vless_padding(
    std::span<const std::string_view> segments);

}  // namespace quelt::node
