#pragma once
// The short-lived copy of the engine's proxy-group list
// (proxy_groups_burst_cache cell), so that bursts of callers share one
// control API request.

#include <chrono>
#include <string>

namespace quelt {

struct ProxyGroupsBurstCache {
  std::string groups_json{};
  std::chrono::steady_clock::time_point fetched_at{};
};

}  // namespace quelt
