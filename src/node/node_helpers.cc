/*
 * Three independent string helpers on node data, each folding ASCII letter case before comparing
 * and keeping no state.
 */
#include "node/node_helpers.h"

#include <array>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace quelt::node {

std::optional<std::string> normalize_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = unicode::trim(*value);
  // For example, " None " gives none, while "  x  " gives "x".
  if (trimmed.empty() || ascii::iequals(trimmed, "none")) return std::nullopt;
  return std::string(trimmed);
}

std::string protocol_badge(std::string_view protocol_name) {
  if (protocol_name.empty()) return "?";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kBadges = {{
      {"ss", "SS"},
      {"shadowsocks", "SS"},
      {"ssr", "SSR"},
      {"shadowsocksr", "SSR"},
      {"vmess", "VMESS"},
      {"vless", "VLESS"},
      {"trojan", "TROJAN"},
      {"hysteria", "HY"},
      {"hy2", "HY2"},
      {"hysteria2", "HY2"},
      {"tuic", "TUIC"},
      {"wg", "WG"},
      {"wireguard", "WG"},
      {"http", "HTTP"},
      {"https", "HTTP"},
      {"socks", "SOCKS"},
      {"socks5", "SOCKS"},
      {"anytls", "ANYTLS"},
  }};
  // The empty check comes before folding, so a name of spaces is not "?" but comes back unchanged
  // through upper-casing. The table is searched linearly.
  const std::string folded = ascii::lower(protocol_name);
  for (const auto& [name, badge] : kBadges) {
    if (name == folded) return std::string(badge);
  }
  // An unknown name comes back upper-cased from its lower-cased form, for example "Naive" becomes
  // "NAIVE".
  return unicode::to_uppercase(folded);
}

bool is_info_node_endpoint(std::string_view server, std::uint16_t port) {
  // Port 0 decides the case before the server is examined at all.
  if (port == 0) return true;
  const std::string folded = ascii::lower(unicode::trim(server));
  return folded.empty() || folded == "::" || folded == "::1" || folded == "0.0.0.0" ||
         folded == "127.0.0.1" || folded == "localhost";
}

}  // namespace quelt::node
