#pragma once
// The inputs of the engine configuration generator: the options record the
// callers fill (engine start, hot reload, node selection, pre-proxy start)
// and the small enumerations it carries. The generator never changes the
// record.
//
// Plain data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exits/custom_exit.h"
#include "node/standard_node.h"

namespace quelt::config {

// The engine's routing mode; its text ("rule", "direct", "global") is the
// document's `mode`.
enum class ProxyMode : std::uint8_t {
  Rule = 0,
  Direct = 1,
  Global = 2,
};

// The DNS and capture mode. The four modes from RedirHostTun on imply TUN.
enum class RunMode : std::uint8_t {
  RedirHost = 0,     // "redir-host"
  FakeIp = 1,        // "fake-ip"
  RedirHostTun = 2,  // "redir-host-tun"
  FakeIpTun = 3,     // "fake-ip-tun"
  RedirHostMix = 4,  // "redir-host-mix"
  FakeIpMix = 5,     // "fake-ip-mix"
};

// How a WireGuard custom exit is chained with the subscription nodes.
enum class WarpMode : std::uint8_t {
  WarpOverProxy = 0,  // "warp_over_proxy"
  ProxyOverWarp = 1,  // "proxy_over_warp"
  WarpInWarp = 2,     // "warp_in_warp"
};

// The engine's log level. The document knows only "debug", "info" and
// "warning" (Warning, Error and Silent all write "warning").
enum class EngineLogLevel : std::uint8_t {
  Debug = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Silent = 4,
};

struct GenerateOptions {
  // The mixed HTTP/SOCKS listener; 2080 when absent.
  std::optional<std::uint16_t> mixed_port = 7893;
  // The redirect listener, written only in some run modes; 7892 when absent.
  std::optional<std::uint16_t> redir_port;
  // The transparent-proxy listener, written only in FakeIp; 7895 when absent.
  std::optional<std::uint16_t> tproxy_port;
  // When present the DNS section listens on this port.
  std::optional<std::uint16_t> dns_listen_port;
  // The control API; 9091 when absent.
  std::optional<std::uint16_t> api_port;
  // When present the pre-proxy hop becomes a local listener on this port.
  std::optional<std::uint16_t> pre_proxy_port;
  // Listen on all interfaces instead of 127.0.0.1.
  bool allow_lan = false;
  // The user wants TUN; the Tun and Mix run modes imply it too.
  bool tun_pref = false;
  // Add the ad-blocking rule.
  bool block_ads = true;
  // When false all UDP goes DIRECT.
  bool proxy_udp = true;
  // IPv6 for the engine; also gates dns_ipv6.
  bool proxy_ipv6 = false;
  // IPv6 answers in the DNS section; effective only with proxy_ipv6.
  bool dns_ipv6 = false;
  ProxyMode mode = ProxyMode::Rule;
  // Absent behaves as WarpOverProxy.
  std::optional<WarpMode> warp_mode;
  EngineLogLevel log_level = EngineLogLevel::Warning;
  std::optional<RunMode> run_mode;
  // The IPv6 fake-ip range of the DNS section.
  std::string fake_ip_range_v6 = "fc00::/18";
  // The engine's data directory (geodata, manifest, user_rules.json,
  // rule-provider paths).
  std::optional<std::string> data_dir;
  // A custom DNS server URL; may carry secrets, so it is logged redacted.
  std::optional<std::string> dns_url;
  // The user's DNS settings document (JSON text).
  std::optional<std::string> dns_config_json;
  // The node the user chose; the default of the main group.
  std::optional<std::string> selected_node;
  // The first custom exit.
  std::optional<exits::CustomExit> custom_exit;
  // The second custom exit, used only by WarpInWarp.
  std::optional<exits::CustomExit> custom_exit2;
  // Nodes of the pre-proxy hop.
  std::vector<node::StandardNode> pre_proxy_nodes;
  // Domains that must resolve and connect DIRECT.
  std::vector<std::string> direct_domains;
  // The control API's secret; when present the document carries `secret`
  // so that only callers knowing it can drive the engine.
  std::optional<std::string> secret;
  // The group id the engine process runs under. The engine start reads it;
  // the generator ignores it.
  std::optional<std::uint32_t> gid;

  // The defaults of every field, with `log_level` read from
  // QUELT_ENGINE_LOG_LEVEL (see engine_log_level_from_env). Callers start
  // from this record and set what they know.
  [[nodiscard]] static GenerateOptions defaults();
};

// "rule", "direct", "global".
[[nodiscard]] std::string_view proxy_mode_text(ProxyMode mode);
// "redir-host", "fake-ip", "redir-host-tun", "fake-ip-tun",
// "redir-host-mix", "fake-ip-mix".
[[nodiscard]] std::string_view run_mode_text(RunMode mode);
// "warp_over_proxy", "proxy_over_warp", "warp_in_warp".
[[nodiscard]] std::string_view warp_mode_text(WarpMode mode);
// The mode a stored or caller's text names: Unicode lower-cased, untrimmed;
// "direct" and "global" name theirs, anything else (empty and unknown texts
// too) is rule.
[[nodiscard]] ProxyMode proxy_mode_from_text(std::string_view text);
// "proxy_over_warp" and "warp_in_warp" name theirs; any other text is
// warp_over_proxy.
[[nodiscard]] WarpMode warp_mode_from_text(std::string_view text);
// The document's `log-level`: "debug", "info", else "warning".
[[nodiscard]] std::string_view engine_log_level_text(EngineLogLevel level);

// Trimmed (Unicode white space) and Unicode lower-cased, then one of the
// mode texts with "-" or "_" as separator; the plain modes also without a
// separator ("fakeip", "redirhost"). Nothing for any other text.
[[nodiscard]] std::optional<RunMode> parse_run_mode(std::string_view text);

// The level named by the variable's value, compared exactly (no trimming, no
// case folding): "trace"/"debug", "info", "warn"/"warning", "error",
// "silent". Unset, non-UTF-8 or any other value: Warning.
[[nodiscard]] EngineLogLevel engine_log_level_from_env(const char* value);

// Values derived from the record that several sections use.
[[nodiscard]] std::uint16_t effective_mixed_port(const GenerateOptions& options);  // else 2080
[[nodiscard]] std::uint16_t effective_api_port(const GenerateOptions& options);    // else 9091
// tun_pref, or a Tun or Mix run mode.
[[nodiscard]] bool tun_enabled(const GenerateOptions& options);
[[nodiscard]] WarpMode effective_warp_mode(const GenerateOptions& options);

// Why the generator could not produce a document. A plain value.
struct ConfigError {
  enum class Kind : std::uint8_t {
    Generation,     // the document cannot be built from the input
    Validation,     // kept for callers; the generator never returns it
    Serialization,  // the finished document could not be written as YAML
  };

  Kind kind = Kind::Generation;
  std::string message;

  static ConfigError generation(std::string message) {
    return {Kind::Generation, std::move(message)};
  }
  static ConfigError serialization(std::string message) {
    return {Kind::Serialization, std::move(message)};
  }

  // "Generation error: {}", "Validation error: {}", "Serialization error: {}".
  [[nodiscard]] std::string text() const;
  bool operator==(const ConfigError&) const = default;
};

}  // namespace quelt::config
