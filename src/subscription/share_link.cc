#include "subscription/share_link.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "foundation/redact.h"
#include "platform/log.h"
#include "subscription/query_link.h"
#include "subscription/reader_log.h"
#include "subscription/ss_link.h"
#include "subscription/ssr_link.h"
#include "subscription/tuic_link.h"
#include "subscription/vmess_link.h"

namespace quelt::subscription {
namespace {

constexpr std::array<std::string_view, 13> kKnownSchemes = {
    "ss://",        "ssr://",       "shadowsocks://", "vmess://", "vless://",
    "trojan://",    "hysteria2://", "hy2://",         "tuic://",  "anytls://",
    "wireguard://", "wg://",        "shadowtls://"};

struct QueryScheme {
  std::string_view prefix;
  std::string_view protocol;
};

constexpr std::array<QueryScheme, 5> kQuerySchemes = {{
    {"vless://", "vless"},
    {"trojan://", "trojan"},
    {"hysteria2://", "hysteria2"},
    {"hy2://", "hysteria2"},
    {"anytls://", "anytls"},
}};

}  // namespace

// A linear scan of all 13 prefixes; the first match ends it.
bool has_known_scheme(std::string_view text) {
  for (std::string_view scheme : kKnownSchemes) {
    if (text.starts_with(scheme)) return true;
  }
  return false;
}

std::optional<node::StandardNode> parse_share_link(std::string_view line) {
  if (line.starts_with("vmess://")) return parse_vmess_link(line);
  if (line.starts_with("ssr://")) return parse_ssr_link(line);
  if (line.starts_with("ss://")) return parse_ss_link(line);
  constexpr std::string_view kLongSs = "shadowsocks://";
  if (line.starts_with(kLongSs)) {
    return parse_ss_link(std::string("ss://") + std::string(line.substr(kLongSs.size())));
  }
  for (const QueryScheme& scheme : kQuerySchemes) {
    if (line.starts_with(scheme.prefix)) {
      return parse_query_link(line, scheme.prefix, scheme.protocol);
    }
  }
  if (line.starts_with("tuic://")) return parse_tuic_link(line);
  if (line.starts_with("wireguard://") || line.starts_with("wg://")) {
    log::warn(kParserLogTarget,
              "[parser] 暂不支持 WireGuard URI，请改用 Clash YAML / sing-box JSON 订阅源");
    return std::nullopt;
  }
  if (line.starts_with("shadowtls://")) {
    log::warn(kParserLogTarget,
              "[parser] 暂不支持 ShadowTLS URI，请改用 Clash YAML / sing-box JSON 订阅源");
    return std::nullopt;
  }
  // Only the text before "://" and the line length are logged, never the rest of the link.
  const std::size_t separator = line.find("://");
  if (separator != std::string_view::npos) {
    log::warn(kParserLogTarget, fmt::format("[parser] 未识别 URI scheme={} raw_len={}",
                                            line.substr(0, separator), line.size()));
    return std::nullopt;
  }
  // Without "://" the whole line would stand in for the scheme; it may be a
  // credential, so only its redacted head is shown, as for skipped lines.
  log::warn(kParserLogTarget, fmt::format("[parser] 未识别 URI scheme={} raw_len={}",
                                          redacted_document_head(line, 60), line.size()));
  return std::nullopt;
}

}  // namespace quelt::subscription
