#pragma once
// EngineSession: the core's record of the last engine start and of the
// user's engine preferences, held in the core's "session" cell.
//
// Header-only so that the modules below the core that fill parts of it (the
// custom exit store reads into the custom exit fields) can name the record
// without linking the core.

#include <cstdint>
#include <optional>
#include <string>

namespace quelt {

struct EngineSession {
  // Node list JSON exactly as the last engine start received it; absent
  // until an engine was started (and again after a logout), which makes a
  // restart fail.
  std::optional<std::string> nodes_json;
  // Engine binary of the last start; a restart without it fails.
  std::optional<std::string> binary_path;
  // User DNS override URL restored from the UI preferences.
  std::optional<std::string> custom_dns_url;
  // JSON array of custom exit objects as loaded from the custom exit store;
  // "[]" while nothing was loaded.
  std::string custom_exits_json = "[]";
  // "warp_over_proxy", "proxy_over_warp" or "warp_in_warp"; taken from the
  // custom exit store unchecked.
  std::string warp_mode = "warp_over_proxy";
  // Node chosen by the user or the health check.
  std::optional<std::string> selected_node;
  // Engine type name from the UI preferences, trimmed and lower-cased.
  std::optional<std::string> engine_override;
  // Index into custom_exits_json of the exit in use; -1 for none.
  std::int32_t custom_exit_selected = -1;
  // Mixed proxy port of the last start.
  std::uint16_t mixed_port = 2080;
  // Control API port of the last start; 0 after the standby engine stopped.
  std::uint16_t api_port = 9091;
  // TUN flag of the last start.
  bool tun_enabled = false;
  // Ad blocking preference.
  bool block_ads = true;
  // LAN sharing preference (the standby engine never shares).
  bool allow_lan = false;
  // Custom exit switch of the custom exit store.
  bool custom_exit_enabled = false;
  // Routing mode: 0 rule, 1 direct, 2 global.
  std::uint8_t proxy_mode = 0;
};

}  // namespace quelt
