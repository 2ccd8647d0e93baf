#pragma once
// The part of a mihomo configuration the stand-in engine acts on. Everything
// else in the document (rules, DNS, geodata, ...) is accepted and ignored,
// but what is read is checked the way the engine checks it, so a document the
// engine would refuse is refused here too.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine_log.h"

namespace engine_double {

struct ProxyEntry {
  std::string name;
  std::string type;    // as the control API shows it: "Shadowsocks", "Vmess", ...
  std::string server;  // empty for a proxy type without one
  std::uint16_t port = 0;
};

struct GroupEntry {
  std::string name;
  std::string type;                  // "Selector", "URLTest", "Fallback", "LoadBalance", "Relay"
  std::vector<std::string> members;  // in configuration order
};

// An inbound of the `listeners` list. Only the mixed kind is served.
struct ListenerEntry {
  std::string name;
  std::string type;                 // "mixed", "http", "socks", ...
  std::string listen = "0.0.0.0";   // the engine's default when absent
  std::uint16_t port = 0;
};

struct TunSettings {
  bool enable = false;
  std::string device;  // empty when the configuration names none
};

struct EngineConfig {
  std::uint16_t mixed_port = 0;       // 0: no mixed port
  std::string controller_host;        // "127.0.0.1"; meaningful only with controller_port
  std::uint16_t controller_port = 0;  // 0: no control API
  bool has_controller = false;        // external-controller was given
  std::string secret;                 // empty: requests need no authorization
  std::string mode = "rule";          // "rule", "global" or "direct"
  LogLevel log_level = LogLevel::Info;
  std::vector<ProxyEntry> proxies;  // configuration order
  std::vector<GroupEntry> groups;   // configuration order; GLOBAL added when missing
  std::vector<ListenerEntry> listeners;  // configuration order
  TunSettings tun;
};

// Parses a whole configuration document. The error reads like the engine's
// own ("proxy group[0]: 'HK' not found"); the caller prefixes it with
// "Parse config error: ".
[[nodiscard]] std::expected<EngineConfig, std::string> parse_config(std::string_view yaml_text);

// "rule", "global" or "direct" for any letter case of those; empty otherwise.
std::string normalize_mode(std::string_view mode);

}  // namespace engine_double
