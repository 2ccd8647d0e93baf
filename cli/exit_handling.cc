#include "cli/exit_handling.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cli/terminal/terminal_mode.h"
#include "log/telemetry.h"

namespace quelt::cli {
namespace {

// The Ctrl+C cleanup's own limit, plus room for its report.
constexpr std::chrono::seconds kInterruptedEndingGrace{5 + 3};

// Process-wide by nature: set from a signal handler.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Set once some thread has begun to end the process (flush_and_exit).
std::atomic<bool> ending{false};

}  // namespace

void flush_and_exit(int code, std::uint32_t telemetry_budget_ms) {
  ending.store(true);
  restore_terminal_mode();
  if (std::fflush(stdout) != 0) {
    const int error = errno;
    const std::string line = std::string("stdout flush 失败: ") + std::strerror(error) +
                             " (os error " + std::to_string(error) + ")\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  }
  flush_telemetry(telemetry_budget_ms);
  std::_Exit(code);
}

void exit_with_code(int code) { flush_and_exit(code, kExitTelemetryBudgetMs); }

void mark_interrupted() { interrupted.store(true); }

void hold_if_interrupted() {
  if (!interrupted.load()) return;
  std::this_thread::sleep_for(kInterruptedEndingGrace);
  // An ending on its way out (its last words said, its telemetry leaving)
  // ends the process by itself.
  while (ending.load()) std::this_thread::sleep_for(kInterruptedEndingGrace);
  [[maybe_unused]] auto written =
      ::write(STDERR_FILENO, kForcedExitLine.data(), kForcedExitLine.size());
  exit_with_code(kInterruptedExitCode);
}

void raise_interrupt() {
  std::raise(SIGINT);  // the handler has run when this returns
  hold_if_interrupted();
}

}  // namespace quelt::cli
