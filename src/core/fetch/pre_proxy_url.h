#pragma once
// The pre-proxy URL for outgoing fetches. Placeholder until the pre-proxy
// manager is wired to the core: no pre-proxy is available.

#include <optional>
#include <string>

namespace quelt {

class QueltCore;

[[nodiscard]] std::optional<std::string> get_pre_proxy_url(QueltCore& core);

}  // namespace quelt
