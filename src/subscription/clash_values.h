#pragma once
// Readers of single values of a Clash proxy entry, as the YAML bridge
// delivers them: views of typed scalars (443 is a number, "443" a string),
// mappings with text keys in document order, tags already looked through.
//
// An absent value (yaml::Node{}, what member() gives for a missing key)
// stands for an absent key. A value of the wrong kind gives an absent
// result, never an error; a number is never read as text, nor text as a
// number, unless a function says so. Pure functions, thread-safe; a result
// that is a view borrows from the value's tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/standard_node.h"
#include "platform/yaml_tree.h"
#include "subscription/clash_entry.h"

namespace quelt::subscription {

// The ciphers a Shadowsocks and a VMess entry use when they name none.
inline constexpr std::string_view kDefaultSsMethod = "aes-256-gcm";
inline constexpr std::string_view kDefaultVmessSecurity = "auto";

// The text of a string value; nothing for any other kind.
[[nodiscard]] std::optional<std::string> yaml_text(yaml::Node value);
// The text of a string value, else `fallback`.
[[nodiscard]] std::string_view yaml_text_or(yaml::Node value, std::string_view fallback);

// A boolean as itself; an integer as "not zero" (nothing for an unsigned
// one of 2^63 or more); a string, trimmed and ASCII lower-cased, "true",
// "yes", "1" as true and "false", "no", "0" as false. Nothing otherwise
// ("on", floats, null, collections, an absent value).
[[nodiscard]] std::optional<bool> yaml_truthy(yaml::Node value);

// A non-negative integer, whether the bridge typed it unsigned or signed.
[[nodiscard]] std::optional<std::uint64_t> yaml_unsigned(yaml::Node value);

// Mbit/s: a non-negative integer below 2^32, or the leading digits of a
// string ("100 Mbps" gives 100).
[[nodiscard]] std::optional<std::uint32_t> clash_bandwidth_mbps(yaml::Node value);

// Of a sequence, each non-negative integer's low 8 bits (300 gives 44),
// other elements skipped; possibly empty. Nothing for anything else, a
// string included.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> clash_reserved(yaml::Node value);

// Of a sequence, its string elements in order; possibly empty. Nothing for
// anything else, a comma-separated string included.
[[nodiscard]] std::optional<std::vector<std::string>> clash_alpn_list(yaml::Node value);

// A mapping with a string "public-key", and "short-id" when that is a
// string.
[[nodiscard]] std::optional<node::RealityConfig> clash_reality_opts(yaml::Node value);

// A string as itself, or the first element of a sequence when that is a
// string.
[[nodiscard]] std::optional<std::string> yaml_text_or_first(yaml::Node value);

struct ClashTransportOpts {
  std::optional<std::string> path;  // for grpc: the service name
  std::optional<std::string> host;
};

// The transport options of an entry for its network (compared exactly):
// "ws", "websocket" and "httpupgrade" read "ws-opts", "h2" reads "h2-opts",
// "http" reads "http-opts" (path and host, the host falling back to the
// "host" entry of "headers" in any ASCII case: of several, the one whose
// name sorts first, "Host" before "host", wherever the mapping has it);
// "grpc" reads the service name of "grpc-opts", else of the entry itself.
// Every other network gives neither.
[[nodiscard]] ClashTransportOpts clash_transport_opts(const ClashEntry& entry,
                                                      std::string_view network);

// The password when it is a non-empty string, else the entry's "auth" when
// it is one; empty when neither is.
[[nodiscard]] std::string_view hysteria2_password_or_auth(yaml::Node password, yaml::Node auth);

}  // namespace quelt::subscription
