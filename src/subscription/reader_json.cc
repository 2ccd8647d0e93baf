/*
 * Reads single JSON values the way subscription documents write them, giving false or absence for
 * a value of the wrong kind instead of failing.
 */
#include "subscription/reader_json.h"

#include <limits>
#include <string>

#include "platform/ascii_text.h"
#include "platform/unicode.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {

bool json_truthy(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  // The float 1.0 fails is_number_integer and falls through to false; a negative integer gives no
  // value from non_negative_integer, which then never equals 1.
  if (value.is_number_integer()) return json::non_negative_integer(value) == 1u;
  if (value.is_string()) {
    const std::string_view text = unicode::trim(value.get_ref<const std::string&>());
    return text == "1" || ascii::iequals(text, "true");
  }
  return false;
}

std::optional<std::uint16_t> json_port(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // A string port goes through parse_decimal_u16, so "443" and "+443" pass while " 443" does not.
  if (it->is_string()) return parse_decimal_u16(it->get_ref<const std::string&>());
  const auto number = json::non_negative_integer(*it);
  // 65536 passes non_negative_integer but fails the bound, giving nothing rather than a wrapped
  // port 0.
  if (!number || *number > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

std::optional<std::vector<std::uint8_t>> json_reserved(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (const json::Value& element : value) {
    if (const auto number = json::non_negative_integer(element)) {
      // Non-integer and negative elements are skipped rather than ending the read, so [1, "x", 2]
      // gives {1, 2}.
      bytes.push_back(static_cast<std::uint8_t>(*number & 0xFF));
    }
  }
  return bytes;
}

std::optional<std::uint32_t> json_bandwidth_mbps(const json::Value& value) {
  if (value.is_string()) return leading_digits_u32(value.get_ref<const std::string&>());
  const auto number = json::non_negative_integer(value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::optional<node::RealityConfig> json_reality_config(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto key = value.find("public_key");
  if (key == value.end() || !key->is_string()) return std::nullopt;
  node::RealityConfig reality;
  reality.public_key = key->get<std::string>();
  const auto short_id = value.find("short_id");
  // A short_id of the wrong kind does not refuse the object; the field just stays unset.
  if (short_id != value.end() && short_id->is_string())
    reality.short_id = short_id->get<std::string>();
  return reality;
}

}  // namespace quelt::subscription
