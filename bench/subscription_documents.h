#pragma once
// Subscription documents of a provider's shape and size, built in memory
// for the benchmarks that read them.

#include <string>

namespace quelt::bench {

// A Clash YAML document with `count` proxies: mostly VMess over WebSocket
// with TLS, with Trojan, Shadowsocks with a plugin and VLESS REALITY
// entries between.
[[nodiscard]] std::string clash_document(int count);

// `count` share links, one a line, Base64-encoded as most providers serve
// them: VMess over WebSocket with TLS, VLESS REALITY, Trojan, Shadowsocks
// with a plugin, Hysteria2 and TUIC.
[[nodiscard]] std::string share_link_subscription(int count);

}  // namespace quelt::bench
