#pragma once
// The one way the front end ends the process. Standard output is flushed,
// the terminal mode a prompt changed is put back, pending telemetry gets a
// bounded time to leave, and the process ends at once: no destructors run
// and other threads (a still running cleanup worker included) end with it.
// May be called from any thread.

#include <cstdint>

namespace quelt::cli {

// Telemetry budget of an ordinary exit.
inline constexpr std::uint32_t kExitTelemetryBudgetMs = 2000;

[[noreturn]] void flush_and_exit(int code, std::uint32_t telemetry_budget_ms);

// flush_and_exit with kExitTelemetryBudgetMs.
[[noreturn]] void exit_with_code(int code);

}  // namespace quelt::cli
