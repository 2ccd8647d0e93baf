#pragma once
// The waits and budgets of the proxy-group operations. The defaults are the
// program's; tests shrink them.

#include <chrono>

namespace quelt {

struct ProxyGroupTimings {
  // A stored snapshot younger than this answers the group list without a
  // request.
  std::chrono::milliseconds burst_window{200};
  // GET /proxies for the group list.
  std::chrono::milliseconds snapshot_request{800};
  // GET /proxies before a replay (to learn the main group's name).
  std::chrono::milliseconds replay_proxies_request{500};
  // One PUT of a group member.
  std::chrono::milliseconds selection_request{5000};
  // A whole replay; checked before each saved choice.
  std::chrono::milliseconds replay_budget{8000};
};

}  // namespace quelt
