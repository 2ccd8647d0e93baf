#pragma once
// Readers of single values of a Clash proxy entry, as the YAML bridge
// delivers them: typed scalars (443 is a number, "443" a string), mappings
// as objects with text keys, tags already looked through.
//
// A value is passed as a pointer that is null when the key is absent. A
// value of the wrong kind gives an absent result, never an error; a number
// is never read as text, nor text as a number, unless a function says so.
// Each reads a value with sorted mappings (json::Value) and one with
// mappings in document order (json::OrderedValue) alike; where a mapping's
// entries are searched in order ("headers"), the sorted order decides for
// both. Pure functions, thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::subscription {

// The ciphers a Shadowsocks and a VMess entry use when they name none.
inline constexpr std::string_view kDefaultSsMethod = "aes-256-gcm";
inline constexpr std::string_view kDefaultVmessSecurity = "auto";

// The member `key` of a mapping; null when absent or when `mapping` is not a
// mapping. The pointer borrows from `mapping`.
template <class J>
[[nodiscard]] const J* yaml_member(const J& mapping, std::string_view key);
// The same, for a reader that takes the member's value out of `mapping`.
template <class J>
[[nodiscard]] J* yaml_member_to_take(J& mapping, std::string_view key);

// The member `key` when present, else the member `fallback`: a present key
// decides even when its value is unusable.
template <class J>
[[nodiscard]] const J* yaml_member_or(const J& mapping, std::string_view key,
                                      std::string_view fallback);

// The text of a string value; nothing for any other kind.
template <class J>
[[nodiscard]] std::optional<std::string> yaml_text(const J* value);

// A boolean as itself; an integer as "not zero" (nothing for an unsigned
// one of 2^63 or more); a string, trimmed and ASCII lower-cased, "true",
// "yes", "1" as true and "false", "no", "0" as false. Nothing otherwise
// ("on", floats, null, collections).
template <class J>
[[nodiscard]] std::optional<bool> yaml_truthy(const J* value);
[[nodiscard]] inline std::optional<bool> yaml_truthy(std::nullptr_t) { return std::nullopt; }

// A non-negative integer.
template <class J>
[[nodiscard]] std::optional<std::uint64_t> yaml_unsigned(const J* value);

// Mbit/s: a non-negative integer below 2^32, or the leading digits of a
// string ("100 Mbps" gives 100).
template <class J>
[[nodiscard]] std::optional<std::uint32_t> clash_bandwidth_mbps(const J* value);

// Of a sequence, each non-negative integer's low 8 bits (300 gives 44),
// other elements skipped; possibly empty. Nothing for anything else, a
// string included.
template <class J>
[[nodiscard]] std::optional<std::vector<std::uint8_t>> clash_reserved(const J* value);

// Of a sequence, its string elements in order; possibly empty. Nothing for
// anything else, a comma-separated string included.
template <class J>
[[nodiscard]] std::optional<std::vector<std::string>> clash_alpn_list(const J* value);

// A mapping with a string "public-key", and "short-id" when that is a
// string.
template <class J>
[[nodiscard]] std::optional<node::RealityConfig> clash_reality_opts(const J* value);

// A string as itself, or the first element of a sequence when that is a
// string.
template <class J>
[[nodiscard]] std::optional<std::string> yaml_text_or_first(const J* value);

struct ClashTransportOpts {
  std::optional<std::string> path;  // for grpc: the service name
  std::optional<std::string> host;
};

// The transport options of an entry for its network (compared exactly):
// "ws", "websocket" and "httpupgrade" read "ws-opts", "h2" reads "h2-opts",
// "http" reads "http-opts" (path and host, the host falling back to the
// first "host" entry of "headers", ASCII case ignored); "grpc" reads the
// service name of "grpc-opts", else of the entry itself. Every other
// network gives neither.
template <class J>
[[nodiscard]] ClashTransportOpts clash_transport_opts(const J& entry, std::string_view network);

// The password when present and not empty, else the entry's "auth" when it
// is a non-empty string.
template <class J>
[[nodiscard]] std::optional<std::string> hysteria2_password_or_auth(
    const std::optional<std::string>& password, const J& entry);

}  // namespace quelt::subscription
