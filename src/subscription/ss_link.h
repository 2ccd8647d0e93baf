#pragma once
// Shadowsocks share links, in both forms met in subscriptions:
//   SIP002  ss://<userinfo>@host:port[/][?plugin=...][#name], the userinfo
//           either Base64 of "method:password" or percent-encoded plain text;
//   legacy  ss://<Base64 of "method:password@host:port">[#name].

#include <optional>
#include <string_view>

#include "node/standard_node.h"

namespace quelt::subscription {

// The node of one "ss://" line: name from the last "#" fragment
// (percent-decoded; "SS" without one), TLS off, and the plugin entries of
// parse_ss_plugin in `extra` when the SIP002 query has a "plugin" key.
// Nothing when the line does not start with "ss://", the userinfo or legacy
// body cannot be split into method and password, or the host part is
// refused by parse_host_port (which logs the bad port).
[[nodiscard]] std::optional<node::StandardNode> parse_ss_link(std::string_view line);

}  // namespace quelt::subscription
