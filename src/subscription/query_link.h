#pragma once
// Share links of the form scheme://user@host:port?query#name, for VLESS,
// Trojan, Hysteria2 ("hysteria2://" and "hy2://") and AnyTLS.

#include <optional>
#include <string_view>

#include "node/standard_node.h"

namespace quelt::subscription {

// The node of one link. `prefix` is the scheme prefix the link starts with
// ("vless://", "trojan://", "hysteria2://", "hy2://", "anytls://") and
// `protocol` the protocol it stands for ("vless", "trojan", "hysteria2",
// "anytls").
//
// The name is the fragment unless blank, else the "remarks" value, else the
// protocol name upper-cased. TLS is on for a "security" of "tls" or
// "reality" and always for Trojan, Hysteria2 and AnyTLS; REALITY settings
// come from "pbk" and "sid" when security is "reality". Certificate checks
// are skipped only when the first present of "allowInsecure",
// "allow_insecure", "insecure" and "skip-cert-verify" says so.
// "alpn" is percent-decoded before it is split at "," and " " (links carry
// "h2%2Chttp%2F1.1"); "path", "host", the gRPC service name,
// "obfs-password" and "remarks" are percent-decoded too, every other value
// is taken as written.
//
// Nothing when the link does not start with `prefix`, has no "@" before its
// query, has a bad port (logged by parse_host_port) or names another
// protocol. A VLESS link whose user part is "uuid:..." without an
// encryption value is still read (plain VLESS), with a WARN line.
[[nodiscard]] std::optional<node::StandardNode> parse_query_link(std::string_view link,
                                                                 std::string_view prefix,
                                                                 std::string_view protocol);

}  // namespace quelt::subscription
