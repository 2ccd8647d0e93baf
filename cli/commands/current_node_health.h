#pragma once
// The closing health check of a connect: one check of the node the engine
// now uses, told to the user. The core either switched to a working node
// (stored as the selected one), or found the node answering, or left a
// fault notice with alternatives, which is shown once and acknowledged.
// Nothing happens without a stored login.
//
// Blocks the calling thread: a 1 s pause, then the core's check (at most
// about 25 s).

#include <chrono>
#include <functional>
#include <string>

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

// `sleep` takes the pause before the check.
void check_current_node_health(QueltCore& core, const std::string& data_dir,
                               const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace quelt::cli
