#pragma once
// TUIC share links: tuic://uuid:password@host:port?query#name.

#include <optional>
#include <string_view>

#include "node/standard_node.h"

namespace quelt::subscription {

// The node of one "tuic://" line. The name is the fragment whenever the
// link has one (even a blank one), else "TUIC". uuid and password are the
// user part split at its first ":", each percent-decoded afterwards. TLS is
// always on; certificate checks are skipped only when the first present of
// "allowInsecure", "allow_insecure", "insecure" and "skip-cert-verify" says
// so. "disable_sni" and "reduce_rtt" (or their "-" aliases) stay absent
// when the link does not give them. "alpn" is percent-decoded, then split at ","
// and " "; the other values are taken as written.
//
// Nothing when the line does not start with "tuic://", has no "@" before
// its query, or has a bad port (logged by parse_host_port).
[[nodiscard]] std::optional<node::StandardNode> parse_tuic_link(std::string_view line);

}  // namespace quelt::subscription
