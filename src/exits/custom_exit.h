#pragma once
// A custom exit: a proxy the user defines outside any subscription (an HTTP
// or SOCKS proxy, or a WireGuard peer such as a WARP account) that the
// generated configuration chains behind the subscription nodes as the last
// hop. The store keeps exits as JSON objects; CustomExit::from_json reads
// one of them.
//
// Plain values; the functions are pure apart from their warning lines
// (target "proxy_config::generator") and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::exits {

enum class CustomExitType : std::uint8_t {
  Http,       // "http"
  Socks,      // "socks", also read from "socks5"
  WireGuard,  // "wireguard", also read from "wg" and "warp"
};

// The name logs show for the kind: "http", "socks" or "wireguard".
[[nodiscard]] std::string_view custom_exit_type_name(CustomExitType type);

// The kind named by `text` after Unicode lower-casing; nothing for any other
// text (surrounding white space included).
[[nodiscard]] std::optional<CustomExitType> parse_custom_exit_type(std::string_view text);

struct CustomExit {
  CustomExitType exit_type = CustomExitType::Http;
  // Only the WARP endpoint bypass rule reads it; the caller decides whether
  // an exit is used.
  bool enabled = false;
  std::string name;
  // May be empty.
  std::string server;
  std::uint16_t port = 0;
  // Unset when missing or empty.
  std::optional<std::string> username;
  std::optional<std::string> password;
  // WireGuard keys; an empty text counts as set.
  std::optional<std::string> private_key;
  std::optional<std::string> peer_public_key;
  // WireGuard tunnel addresses with prefix lengths.
  std::optional<std::vector<std::string>> local_address;
  // WireGuard reserved handshake bytes.
  std::optional<std::vector<std::uint8_t>> reserved;
  std::optional<std::uint16_t> mtu;

  // Reads one exit from the text of a JSON object. Nothing when the text is
  // not JSON, has no known "exit_type" text (each logged as a warning), or
  // lacks a text "server" or a non-negative integer "port" (silently).
  // Numbers are cut to their low bits: a port or mtu of 70000 is 4464, a
  // reserved byte of 300 is 44. Members of another type than expected are
  // treated as missing.
  [[nodiscard]] static std::optional<CustomExit> from_json(std::string_view text);

  bool operator==(const CustomExit&) const = default;
};

}  // namespace quelt::exits
