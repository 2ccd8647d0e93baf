/*
 * Reads one custom exit from JSON text and maps exit kinds to and from their text names. from_json
 * parses the text and requires a known exit_type, a text server and a non-negative integer port.
 * It then fills the optional fields through small helpers that treat a missing member, or one of
 * the wrong JSON type, as absent. Numbers are narrowed by plain casts.
 */
#include "exits/custom_exit.h"

#include <cstdint>

#include "exits/json_error_log.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::exits {
namespace {

constexpr std::string_view kTarget = "proxy_config::generator";

// A null pointer or a member that is not a JSON string both give none.
std::optional<std::string> text(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Used for credentials, so an empty string is treated the same as a missing one.
std::optional<std::string> non_empty_text(const json::Value* value) {
  auto t = text(value);
  if (t && t->empty()) return std::nullopt;
  return t;
}

std::optional<std::vector<std::string>> text_list(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// Elements that are not non-negative integers are dropped, and the rest keep their low 8 bits:
// [256, -1, 7] becomes {0, 7}.
std::optional<std::vector<std::uint8_t>> byte_list(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (const json::Value& element : *value) {
    if (auto n = json::non_negative_integer(&element)) out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

}  // namespace

// The switch covers every enumerator; the trailing return is reached only for a value cast in from
// outside them.
std::string_view custom_exit_type_name(CustomExitType type) {
  switch (type) {
    case CustomExitType::Http:
      return "http";
    case CustomExitType::Socks:
      return "socks";
    case CustomExitType::WireGuard:
      return "wireguard";
  }
  return "http";
}

// Lower-casing lets "WG" and "Socks5" match, but nothing is trimmed, so " http" matches no kind.
std::optional<CustomExitType> parse_custom_exit_type(std::string_view text) {
  const std::string lower = unicode::to_lowercase(text);
  if (lower == "http") return CustomExitType::Http;
  if (lower == "socks" || lower == "socks5") return CustomExitType::Socks;
  if (lower == "wireguard" || lower == "wg" || lower == "warp") return CustomExitType::WireGuard;
  return std::nullopt;
}

std::optional<CustomExit> CustomExit::from_json(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) {
    log::warn(kTarget, "[CustomExit] from_json: 解析失败",
              {{"in_len", json_text.size()}, {"err", loggable_json_error(parsed.error())}});
    return std::nullopt;
  }
  const json::Value& object = *parsed;
  // A document that is not an object (an array or a number) is treated as lacking exit_type and
  // logs that warning.
  const std::optional<std::string> type_text =
      object.is_object() ? text(json::member(object, "exit_type")) : std::nullopt;
  if (!type_text) {
    log::warn(kTarget, "[CustomExit] from_json: 缺少 exit_type 字段");
    return std::nullopt;
  }
  const std::optional<CustomExitType> type = parse_custom_exit_type(*type_text);
  if (!type) {
    log::warn(kTarget, "[CustomExit] from_json: 未知 exit_type", {{"exit_type", *type_text}});
    return std::nullopt;
  }

  std::optional<std::string> server = text(json::member(object, "server"));
  const std::optional<std::uint64_t> port =
      json::non_negative_integer(json::member(object, "port"));
  // Unlike the checks above, this rejection writes no log line.
  if (!server || !port) return std::nullopt;

  CustomExit exit;
  exit.exit_type = *type;
  const json::Value* enabled = json::member(object, "enabled");
  // Only the JSON boolean true enables the exit; the string "true" or the number 1 leaves it
  // false.
  exit.enabled = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
  exit.name = text(json::member(object, "name")).value_or("");
  exit.server = std::move(*server);
  // The cast keeps the low 16 bits, so a port of 65536 becomes 0.
  exit.port = static_cast<std::uint16_t>(*port);
  exit.username = non_empty_text(json::member(object, "username"));
  exit.password = non_empty_text(json::member(object, "password"));
  // The keys are kept even when empty, unlike username and password.
  exit.private_key = text(json::member(object, "private_key"));
  exit.peer_public_key = text(json::member(object, "peer_public_key"));
  exit.local_address = text_list(json::member(object, "local_address"));
  exit.reserved = byte_list(json::member(object, "reserved"));
  // The mtu stays unset when the member is missing or is not a non-negative integer.
  if (auto mtu = json::non_negative_integer(json::member(object, "mtu"))) {
    exit.mtu = static_cast<std::uint16_t>(*mtu);
  }
  return exit;
}

}  // namespace quelt::exits
