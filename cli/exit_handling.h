#pragma once
// The one way the front end ends the process. Standard output is flushed,
// the terminal a prompt changed is put back (mode and cursor), pending
// telemetry gets a bounded time to leave, and the process ends at once: no
// destructors run and other threads (a still running cleanup worker
// included) end with it. May be called from any thread.
//
// Ctrl+C's ending (ctrl_c_handler.h) runs on a thread of its own while the
// main flow may be on its way back to the menu. So that nothing is drawn
// once it has begun (a menu, a list hiding the cursor again), the signal
// marks the process interrupted and the main flow stops at
// hold_if_interrupted before it draws anew.

#include <cstdint>
#include <string_view>

namespace quelt::cli {

// Telemetry budget of an ordinary exit.
inline constexpr std::uint32_t kExitTelemetryBudgetMs = 2000;
// Every ending after Ctrl+C.
inline constexpr int kInterruptedExitCode = 130;
// Said on standard error by an ending after Ctrl+C that did not wait for
// the clean-up.
inline constexpr std::string_view kForcedExitLine = "\n  已强制退出，后台引擎可能仍在运行。\n";

[[noreturn]] void flush_and_exit(int code, std::uint32_t telemetry_budget_ms);

// flush_and_exit with kExitTelemetryBudgetMs.
[[noreturn]] void exit_with_code(int code);

// Marks that Ctrl+C has begun the process's ending. Async-signal-safe: the
// SIGINT handler calls it before the ending's thread wakes.
void mark_interrupted();

// Returns at once unless the process is interrupted. Then it never returns:
// the ending ends the process meanwhile. Should the ending not have begun
// to end the process after its own limit and the time for its report, this
// call ends it with 130, saying so first (the forced-exit line on standard
// error) so that the ending is never silent.
void hold_if_interrupted();

// Ctrl+C typed where the terminal does not make it a signal (a prompt with
// the terminal in raw mode): raises SIGINT as the terminal would have. When
// that began the process's ending, never returns (hold_if_interrupted);
// otherwise (SIGINT ignored, or handled by a test) returns.
void raise_interrupt();

}  // namespace quelt::cli
