#pragma once
// The short-lived copy of the last proxy-group snapshot with at least one
// group (proxy_groups_burst_cache cell), so that bursts of callers share
// one control API request.

#include <chrono>

#include "core/groups/proxy_group_ui.h"

namespace quelt {

struct ProxyGroupsBurstCache {
  ProxyGroupSnapshot snapshot{};
  // On the core's monotonic clock.
  std::chrono::steady_clock::time_point stored_at{};
};

}  // namespace quelt
