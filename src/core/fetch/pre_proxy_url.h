#pragma once
// The pre-proxy URL for outgoing fetches (subscriptions, remote settings,
// plain GETs): the core's pre-proxy manager's URL, taken the forced way
// (ignoring the degraded mark) when the pre-proxy is forced.

#include <optional>
#include <string>

namespace quelt {

class QueltCore;

// "http://127.0.0.1:{port}", or none when no pre-proxy is usable. Logs one
// DEBUG line. Thread-safe; takes no cell of the core.
[[nodiscard]] std::optional<std::string> get_pre_proxy_url(QueltCore& core);

}  // namespace quelt
