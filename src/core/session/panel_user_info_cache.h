#pragma once
// The short-lived copy of the panel user info (panel_user_info_burst_cache
// cell), so that bursts of callers share one request.

#include <chrono>
#include <string>

namespace quelt {

struct PanelUserInfoBurstCache {
  std::string user_info_json{};
  std::chrono::steady_clock::time_point fetched_at{};
};

}  // namespace quelt
