#include "cli/exit_handling.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/terminal/terminal_mode.h"
#include "log/telemetry.h"

namespace quelt::cli {

void flush_and_exit(int code, std::uint32_t telemetry_budget_ms) {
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

}  // namespace quelt::cli
