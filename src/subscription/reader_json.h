#pragma once
// Readers of single JSON values as subscription documents write them:
// truth values written as true, 1 or "true", ports written as numbers or
// text, reserved bytes, bandwidth and REALITY settings.
//
// Pure functions; a value of the wrong kind gives an absent result (or
// false), never an error. Thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::subscription {

// True for the boolean true, an integer equal to 1 (not the float 1.0), and
// a string that trimmed and ASCII lower-cased is "1" or "true". Everything
// else ("yes", 0, null, arrays, objects) is false.
[[nodiscard]] bool json_truthy(const json::Value& value);

// The member `key` of an object as a port: a non-negative integer below
// 65536, or a string of decimal digits with one optional leading "+" (no
// blanks, no "-", at most 65535). Port 0 passes. Nothing otherwise, also
// when `object` is not an object.
[[nodiscard]] std::optional<std::uint16_t> json_port(const json::Value& object,
                                                     std::string_view key);

// Of an array, every non-negative integer element as its low 8 bits (300
// gives 44), other elements passed over; an empty list when none is left.
// Nothing when the value is not an array.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> json_reserved(const json::Value& value);

// A non-negative integer below 2^32, or the leading digits of a string
// ("50Mbps" gives 50). Nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> json_bandwidth_mbps(const json::Value& value);

// An object with a string "public_key" (empty allowed) and, when it is a
// string, "short_id". Nothing without a string "public_key".
[[nodiscard]] std::optional<node::RealityConfig> json_reality_config(const json::Value& value);

}  // namespace quelt::subscription
