#pragma once
// VMess share links: "vmess://" followed by Base64 of a JSON object in the
// v2rayN form ("add", "port", "id", "aid", "scy", "net", "tls", "host",
// "path", "sni", "alpn", "fp", "ps", ...).

#include <optional>
#include <string_view>

#include "node/standard_node.h"

namespace quelt::subscription {

// The node of one "vmess://" line. Nothing, with a WARN line, when the body
// is not Base64 of UTF-8 text or the text is not one JSON value; any JSON
// value that reads gives a node, keys missing or of the wrong kind taking
// their defaults (name "VMess", port 443, security "auto", network tcp).
//
// Certificate checks are skipped only when the link asks for it through
// "allowInsecure" / "allow_insecure" / "insecure" (the first that is not
// null), "verify_cert" (inverted) or "skip-cert-verify", later keys
// overriding earlier ones; a TLS link that says nothing is verified.
[[nodiscard]] std::optional<node::StandardNode> parse_vmess_link(std::string_view line);

}  // namespace quelt::subscription
