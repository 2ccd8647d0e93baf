#pragma once
// Whether `pkill -u UID -f command_line_pattern(BINARY)` would find anything
// to signal, answered from /proc without starting a program. A start ends
// old engines of its binary by command line before every launch; nearly
// always none is left, and starting pkill to learn that costs more than the
// rest of the start's own work.
//
// Blocking (reads /proc); thread-safe.

#include <cstdint>
#include <string_view>

namespace quelt::engine {

// True when some process whose effective user is `uid` has a command line
// (its arguments joined by single spaces, as pkill -f sees it) that begins
// with `binary_path` followed by a space or its end. Processes without a
// command line (kernel threads, zombies) do not count: no signal changes
// anything for them. When /proc cannot be listed the answer is true, so the
// caller asks pkill after all.
[[nodiscard]] bool any_process_runs_from(std::string_view binary_path, std::uint32_t uid);

}  // namespace quelt::engine
