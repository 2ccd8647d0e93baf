#pragma once
// The standby test engine's pauses and port search, given once in the
// creation options. Tests shrink the pauses and script busy ports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "engine/port_search.h"

namespace quelt {

// The first free local port from `start` upwards, or none.
using FreePortSearch = std::function<std::optional<std::uint16_t>(std::uint16_t start)>;

struct StandbyOptions {
  // How often the idle watchdog looks, and how long the standby engine may
  // go unused before it is stopped.
  std::chrono::milliseconds idle_tick{std::chrono::seconds(20)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(300)};
  // The port search of a standby start: a real bind test on 127.0.0.1.
  FreePortSearch find_free_port = &engine::find_available_port;
};

}  // namespace quelt
