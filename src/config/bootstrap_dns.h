#pragma once
// The gate every `default-nameserver` list passes. mihomo rejects the whole
// configuration when one of those entries is not a plain IP address, so the
// list is cut down to plain addresses and falls back to a built-in list when
// nothing usable is left: a bad operator setting must not stop the engine.
//
// Pure function apart from its warnings (target "proxy_config::generator");
// thread-safe.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::config {

// Public resolvers, plain IPv4: two domestic (also in the domestic resolver
// table of the DNS section), then two foreign.
inline constexpr std::array<std::string_view, 4> kBuiltinBootstrapDns = {
    "223.5.5.5", "119.29.29.29", "1.1.1.1", "8.8.8.8"};

// The entries that are plain IP addresses or IP socket addresses ("1.2.3.4",
// "2001:db8::1", "1.2.3.4:53", "[2001:db8::1]:53"; no trimming), in input
// order. Dropped entries are reported in one warning with their schemes;
// an empty input, or one without any plain entry, gives the built-in list
// (the latter with a second warning). Never empty.
[[nodiscard]] std::vector<std::string> bootstrap_dns_servers(std::vector<std::string> servers);

}  // namespace quelt::config
