#pragma once
// The pauses and budgets of the core's engine start, in one record so tests
// can shrink them. The defaults are the program's values. Plain data.

#include <chrono>

namespace quelt {

struct EngineStartTimings {
  // How long the start waits for the control API once the engine runs, and
  // how often it asks.
  std::chrono::milliseconds api_ready_timeout{5000};
  std::chrono::milliseconds api_ready_poll{200};
  // Pause after killing a leftover engine that held a requested port.
  std::chrono::milliseconds stale_kill_pause{500};
  // Pause after stopping a running engine whose ports or TUN flag change.
  std::chrono::milliseconds param_change_pause{300};
};

}  // namespace quelt
