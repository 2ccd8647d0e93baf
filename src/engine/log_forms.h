#pragma once
// Small value forms the engine's log lines and messages share.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.h"

namespace quelt::engine {

// "Some(7890)", "None".
template <class T>
std::string optional_debug(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// A budget as the messages name it: "30s" for whole seconds, else "200ms".
std::string duration_text(std::chrono::milliseconds duration);

// How a process ended: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(const process::ExitStatus& status);

}  // namespace quelt::engine
